# The start phase: the app's long-running process, stopped with SIGTERM. Python's web server
# writes a line to standard error for every request (the probe's too); joined to standard
# output, they are logged as information rather than warnings.
exec python3 -u -m http.server "$PORT" --bind 127.0.0.1 --directory www 2>&1
