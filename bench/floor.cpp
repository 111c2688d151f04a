// The floor under any driver: read() the test case and its answer file in
// large blocks and count their newlines, sixteen bytes at a time (SSE2, on
// every x86-64, each byte lane a count), as a reader that looks at every
// byte must at least. Prints
// the count; the benchmark holds ordtest's CPU time against this one's.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

uint64_t newlinesIn(const char* p, size_t n) {
  uint64_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Each byte lane counts up to 255 newlines, then the lanes are summed.
  const __m128i newline = _mm_set1_epi8('\n');
  __m128i sums = _mm_setzero_si128();
  while (i + 16 <= n) {
    __m128i lanes = _mm_setzero_si128();
    const size_t blocks = std::min<size_t>((n - i) / 16, 255);
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, newline));
    }
    sums = _mm_add_epi64(sums, _mm_sad_epu8(lanes, _mm_setzero_si128()));
  }
  count += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
  for (; i < n; ++i) count += p[i] == '\n' ? 1 : 0;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char> block(size_t{1} << 16);  // within the caches
  uint64_t lines = 0;
  for (int a = 1; a < argc; ++a) {
    const int fd = ::open(argv[a], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[a]);
      return 2;
    }
    for (;;) {
      const ssize_t got = ::read(fd, block.data(), block.size());
      if (got < 0) {
        std::perror(argv[a]);
        return 2;
      }
      if (got == 0) break;
      lines += newlinesIn(block.data(), static_cast<size_t>(got));
    }
    ::close(fd);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(lines));
  return 0;
}
