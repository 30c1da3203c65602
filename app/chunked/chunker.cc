/*
 * Splits a payload into chunks whose boundaries follow its content. split calls cut on what
 * remains until nothing is left, and cut rolls one hash through two stretches, first up to the
 * average size with the stricter mask, then up to the maximum with the looser one. The hash starts
 * from zero for each chunk, so a boundary depends only on bytes after the previous one. The gear
 * words, the mask layout and the sizes together fix the boundaries, so changing any of them makes
 * the same bytes chunk differently. Calls share no mutable state.
 */
#include "app/chunked/chunker.h"

#include <array>
#include <bit>
#include <cassert>

namespace qel::app {
namespace {

// The gear: 256 pseudo-random words, splitmix64 from the seed 0x51454C2D47454152, written out
// so that no change of code can move a boundary.
constexpr std::array<std::uint64_t, 256> kGear = {
    0x0d188150d8d776e4, 0x842626a961d2a2fd, 0x9f1cdb5b225328ef,
    0xb689c648d077dfc7, 0x72789842870a9472, 0x11c8bdaae8350c76,
    0x2eccd56a99cd92c7, 0x7afafb2866b9156d, 0x4bd56bf8e0472430,
    0x47ac5307398f28c9, 0x8c6f98df899d9567, 0xb851cf4a30bf6c78,
    0xfbbafd4906a81109, 0x8d94ba4fc9676d93, 0x057be706e003aacc,
    0x4a13ca4a015237fe, 0x0fd4b6f03cc17a09, 0x3c6e9ae262ae515f,
    0x7a4dc641729c3900, 0xa4e8c98daad8ddce, 0x94ab7d407e30c279,
    0x7da36697c0e3f209, 0x3b90e5986c396fdf, 0xbc9a5e7969061b5d,
    0x05ee68eab2d2e242, 0xde9ecb0352e95e6e, 0x136047f1f6788fc5,
    0x421cd04b0593c9e0, 0x84f5ca413b29cf32, 0x9d760f01c2b0ed41,
    0xd40b2305ed7ecd8c, 0x6b28a37f666b7c27, 0xbb86ef73666c4d35,
    0xc6ee03c1c498d981, 0x79b23de40f5ce89f, 0x468d5dc63159194c,
    0xa5e2e0185f6e456f, 0xd80e870bc4b4da32, 0x00ba5770483256b6,
    0x28d79107b40d9e84, 0x28859fa69d6975a8, 0x293a20706261d9b9,
    0xf7ee3d417df2b5d1, 0xb619e1ebd1175d4f, 0xf7a08794594caf4f,
    0x047609feb15fcaec, 0x1816c4b87394c712, 0x35d843516551eecd,
    0xc3c12408f23e8e3d, 0xebc0e308b1bcc1fd, 0x86e59e2d211d7504,
    0x5008157afc20fee2, 0xb4a7bfef3a94f78c, 0xf8a8000e9d2c5ca1,
    0x2be342bbf85251e5, 0x8f5bccfaac6bf48d, 0xc16a37e5c8da51c1,
    0x019643835b7f993e, 0xb4f72b55a5758b52, 0x9ad5ce094a3b498b,
    0xe4e6135c37d3ce7b, 0xa5790ae2818c3231, 0xab8500798a754453,
    0xe84073084ef5a705, 0x622511292c8d5ade, 0xd8ac80827c50e28d,
    0x5966c6cc9ee562cb, 0x37db2126c5533ba1, 0xf1f5fb533484c50d,
    0x47748ac3cf887f2a, 0xee0c5b8a0e0e7dc8, 0xde30290c4aa78e72,
    0xd7257e7f064e195e, 0xc6315711d06acb06, 0xcb14bc0d15eba9b9,
    0x074ca71941c914c4, 0xa2773e55d4f300c1, 0xae6f579cb8ddaa3e,
    0x951ea95776b10048, 0x31a56feae39f0098, 0x0c17c28f81962bc8,
    0x2a6c5c64c0f8f89d, 0x099adebcb13c126c, 0x9b381a1c9ba04c92,
    0x7ccef786681bc2e3, 0x2fe9fba8608b47d1, 0xb8fbe1e3ecbffdfa,
    0x2708013f6098a6ac, 0x8280a3e3f7f711b6, 0x11ecca1296eb6678,
    0x89c0ca190b08ec1c, 0x130b38111b3f8c38, 0x32d91a32534769d2,
    0x58b079c3d1ac8094, 0x262b3a3f10790797, 0x8deea653b106580d,
    0xad7e58820954d36f, 0x385e2b0f9aaf3c08, 0x25e03e0f4a7b7fe3,
    0xce1b8ddb5c7c4cb6, 0x95cfbe10976154e2, 0xb6d11e81b6f0b24f,
    0xee6958cc5114c68d, 0x843d7b45b05c5688, 0x46f1ded10e2919ea,
    0xc9fc0ee849a5b671, 0x4db95fde4bc19947, 0xcf5178c3195e547d,
    0xb761d87f292ab26b, 0xe0acea00b224aba7, 0x5c4e04185056962b,
    0x2f2b163810455a64, 0xc62d44da9c2428da, 0x4c0a336b59b06c93,
    0x0d5489e58808ba09, 0x95a9dca9f92f2901, 0x48c0a8c65e67db53,
    0x0344e85aec0bd183, 0xee75e659e72fd92e, 0x9773949cdc2ec5d6,
    0x50163389539a6b01, 0x9bcd674cd5e0237b, 0xe26d7d65e32a4074,
    0x263c5828d0f5100b, 0xc0d7a40befbc1f28, 0x486b89f9999d8595,
    0xde3b18e0ebf7af1a, 0xe2f5892c3ea5ba1e, 0x5bec2b0671104edd,
    0x31fa178d3c6d081b, 0xb941f38461066037, 0x3db561352a7c8cb2,
    0x720f2f85eec5413c, 0xe0926001df5f2779, 0x2f1da8dcc28a3ff9,
    0x71d1184a8dde6a38, 0x492d9ea062ee7608, 0xd4f61415ef2baa9e,
    0x7013538cc6f8af56, 0x0d588c699d2ab5fe, 0x9c8f4c747644cff4,
    0x5f05a4de519646f2, 0x8ea6948448a99be5, 0x336c5396cdaf9631,
    0xf4b347784c2a60ca, 0xd8d3524a339c90bb, 0xdda1385e9748691d,
    0xe15169d0a8876c27, 0x10ac97aea899b2b3, 0x49ae5b67fb080a4e,
    0x76f1c61e2c809f17, 0x29c11bc7cba959d6, 0xce4f3dd04390b649,
    0xe875b9a11b55507a, 0x577ba58747fc0884, 0xbce7417ff02a9bf5,
    0x1cd7d10923062ee7, 0xf71dfd91d98965e2, 0x561cbebfc0787a88,
    0xa167707d5305d4e8, 0x780498ae2fbb774e, 0xf2da9290a74bdd71,
    0x87a0789b26fbc69f, 0xd5723ce7f4f77aa3, 0x5127178eb1663721,
    0x8d3feca62558deea, 0xd4c53b12c353f577, 0x2558157988a6b896,
    0x8f1443aecb8ddc1d, 0xefaa7f31a77ff471, 0x1429e2bd5877c624,
    0xc0c02dd25565ce38, 0x13fa381aaa56a5f0, 0x34f268cca385ce8a,
    0xb8efa6822d8d3a48, 0x9a880579a0295633, 0x30f3bb999d42bb1f,
    0x1df26b05b289421b, 0x16abf9642f9508c8, 0xd33fbde6fee037d1,
    0x6ffad60095bb7b86, 0xa9d3c70b0527ea1f, 0x28deb277ed5b5301,
    0xb91e12bb4ea6d1b5, 0xb54228b71f32bab6, 0x7695be099766ab30,
    0x29c5665646c3e3dd, 0x120db99f456b295a, 0x621431c66a27d972,
    0x16ecb7200b981ba4, 0x3fa22a423dc41f30, 0x9592c4eefe5e532e,
    0x700d984790f308e0, 0xe1ad3adf3bb3f16a, 0x8409744864a8705f,
    0xc21968cef7785616, 0x71a5e549fcbe4426, 0x1f0ac069124c4b29,
    0x0e2798640bb6e05a, 0x02acd0b0c4c5f555, 0x6ac3d87f9da721f7,
    0x7cff89e4793204bd, 0x05f2b90a2a2c782d, 0xf8d4149b8059c5ba,
    0x23278ebbf64e0ee2, 0x30563f7ee6bea8fd, 0xf20923c3833013e8,
    0x47b8eb271fd0a603, 0xf830d592990639eb, 0x5341d021ea86cac2,
    0x3e22a0885d38fe61, 0xef45e74da28508ae, 0x9eae0ec802668e10,
    0xb3be7e20decd348d, 0x4aed9c7d741b50ce, 0xf36be212f2746aa2,
    0x1896fb3e5c5d927b, 0x1219ea707d115f5d, 0x3ba92fe672208ff0,
    0xc71427f32f5da900, 0x6267a6e57ed2d005, 0x2efc765b04a85e71,
    0x1849c2e9be81e6be, 0x389e326b3c8206c9, 0x50755ec937ba01fa,
    0x37e025e74cc00afc, 0x6bcebead3e2e7804, 0x1af443c0650df941,
    0xd57b57b65d3ebf5e, 0x7cf58f06c355083d, 0x11f71ddc39551534,
    0x0da0365c2520f3c1, 0xd7cda33f00af60b5, 0x86aa368351d52237,
    0x85d89a1c7ec440d4, 0x90fa82a066b38ab3, 0x9e28b0747bb59c0f,
    0xff2bd45308d81b57, 0xbc773eab1e32de50, 0xf0951756fbeff0f4,
    0xa16dfc80db79c221, 0xc79acc77c829a345, 0xd5eaf1a46e348590,
    0x43c397c83c6675f4, 0x2b374e3f022de012, 0xebd8730a15def354,
    0x430566bdda12e6fb, 0xa88e15e3711c4e44, 0xcc03e53b8aa1a72b,
    0xb8f5679ba6e0961d, 0x996fcede6488d74e, 0x6baec576a05b7707,
    0x9bce870ab42ae893, 0x4ffcba3a26bab263, 0xf1f8f09832a43c3b,
    0xc37ac66d22aec328,
};

// The same words shifted left by one, for the step that rolls two bytes at once.
constexpr std::array<std::uint64_t, 256> kGearShifted = [] {
  std::array<std::uint64_t, 256> shifted{};
  // The shift drops bit 63 of each word, which loses nothing: the hash is kept modulo 2^64, and
  // the doubled hash would drop that bit anyway.
  for (std::size_t i = 0; i < shifted.size(); ++i) shifted[i] = kGear[i] << 1;
  return shifted;
}();

// `ones` mask bits spread evenly over bits 15 to 62. Bit p of the hash depends on the last
// p + 1 bytes, so spread bits look at a wider window than the low ones would; bit 63 stays
// clear so that the two-byte step below tests the same bits as a byte-by-byte roll.
constexpr std::uint64_t spread_mask(unsigned ones) {
  std::uint64_t mask = 0;
  // Four ones land on bits 62, 50, 38 and 26. The bits stay distinct for up to 48 ones, and a
  // 32-bit average size asks for at most 32.
  for (unsigned j = 0; j < ones; ++j) mask |= std::uint64_t{1} << (62 - (j * 48) / ones);
  return mask;
}

// Rolls the hash over data[i, stop) and returns the length of the chunk that ends at the
// first byte where hash & mask is zero, or 0 when there is none (i is then `stop`).
inline std::size_t roll(const std::uint8_t* data, std::size_t& i, std::size_t stop,
                        std::uint64_t mask, std::uint64_t& hash) {
  // No mask bit is lost by this shift, because spread_mask leaves bit 63 clear.
  const std::uint64_t mask_shifted = mask << 1;
  while (i + 2 <= stop) {
    // hash after data[i], shifted left by one: tested against the shifted mask.
    hash = (hash << 2) + kGearShifted[data[i]];
    // The byte that clears the mask belongs to the chunk, so the length is its index plus one. On
    // this return and the next one i is not advanced, so the caller may use i only after a result
    // of 0.
    if ((hash & mask_shifted) == 0) return i + 1;
    // This completes the second roll: 2 * (2h + g0) + g1, exactly what two single-byte steps would
    // give.
    hash += kGear[data[i + 1]];
    if ((hash & mask) == 0) return i + 2;
    i += 2;
  }
  // An odd stretch leaves one byte. It must be rolled in as well, so that a following call can go
  // on from `stop` with a complete hash.
  if (i < stop) {
    hash = (hash << 1) + kGear[data[i]];
    ++i;
    if ((hash & mask) == 0) return i;
  }
  // Zero cannot be mistaken for a length, since a cut takes in at least one byte.
  return 0;
}

}  // namespace

Chunker::Chunker(ChunkerSizes sizes) : sizes_(sizes) {
  // An average of at least 4 leaves one bit or more in the looser mask; an empty mask would match
  // at the first byte tested. It also keeps split from dividing by zero.
  assert(sizes.min_size >= 1 && sizes.min_size <= sizes.avg_size &&
         sizes.avg_size <= sizes.max_size && sizes.avg_size >= 4);
  // The base-2 logarithm of the average, rounded down. For 65536 it is 16, giving masks of 17 and
  // 15 bits: on evenly spread hashes a byte cuts about once in 131072 below the average and once
  // in 32768 above it.
  const auto bits = static_cast<unsigned>(std::bit_width(sizes.avg_size)) - 1;
  mask_below_avg_ = spread_mask(bits + 1);
  mask_above_avg_ = spread_mask(bits - 1);
}

// With sizes 4, 8 and 16 and 20 bytes of data, bytes 4 to 7 are tested against the strict mask and
// bytes 8 to 15 against the loose one, so the result lies between 5 and 16.
std::size_t Chunker::cut(std::string_view data) const {
  if (data.size() <= sizes_.min_size) return data.size();
  const std::size_t end = std::min<std::size_t>(data.size(), sizes_.max_size);
  // Data shorter than the average ends the strict stretch early; the second roll then has no bytes
  // and returns 0.
  const std::size_t normal = std::min<std::size_t>(sizes_.avg_size, end);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  // Carrying the hash over from the previous chunk would let an earlier edit reach later
  // boundaries even after the cuts line up again.
  std::uint64_t hash = 0;
  std::size_t i = sizes_.min_size;  // the minimum is skipped, not hashed
  if (const std::size_t length = roll(bytes, i, normal, mask_below_avg_, hash)) return length;
  // Goes on from the i and hash the first call left, so the window runs across the average size
  // without a restart.
  if (const std::size_t length = roll(bytes, i, end, mask_above_avg_, hash)) return length;
  // No byte matched: this is either the hard cut at the maximum or the rest of the data.
  return end;
}

std::vector<Chunk> Chunker::split(std::string_view payload) const {
  std::vector<Chunk> chunks;
  // Only an estimate, 13 chunks for 100 bytes at an average of 8; the vector grows if there are
  // more.
  chunks.reserve(payload.size() / sizes_.avg_size + 1);
  std::uint64_t offset = 0;
  while (offset < payload.size()) {
    // The view is not empty here, so cut returns at least 1 and the loop ends. Each chunk starts
    // where the last one stopped, so together they cover the payload without gaps or overlap.
    const std::size_t length = cut(payload.substr(offset));
    chunks.push_back({offset, length});
    offset += length;
  }
  return chunks;
}

}  // namespace qel::app
