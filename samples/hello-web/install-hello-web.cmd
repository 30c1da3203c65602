# The install phase: runs once per app version, in the app's directory, before the first start.
mkdir -p www
echo "<p>hello from a sample app, served on port $PORT</p>" > www/index.html
echo "install: wrote www/index.html"
