#include "ordtest/process/elf.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ordtest {

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::vector<std::string> interpreterOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char head[256] = {};
  file.read(head, sizeof head - 1);
  if (file.gcount() < 3 || head[0] != '#' || head[1] != '!') return {};
  std::string line(head + 2, static_cast<size_t>(file.gcount()) - 2);
  line.resize(std::min(line.size(), line.find('\n')));
  std::istringstream words(line);
  std::vector<std::string> out;
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

bool isValgrind(const std::string& path) {
  return path.size() >= 9 && path.compare(path.size() - 9, 9, "/valgrind") == 0;
}

std::vector<std::string> splitPaths(const std::string& text, const std::string& origin) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(':', at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    for (const std::string token : {"${ORIGIN}", "$ORIGIN"}) {
      for (size_t p = item.find(token); p != std::string::npos; p = item.find(token)) {
        item.replace(p, token.size(), origin);
      }
    }
    if (!item.empty()) out.push_back(item);
    at = end + 1;
  }
  return out;
}

namespace {

// An open file read at offsets (a plan reads a few hundred bytes of each
// library it binds, not a mapping of the whole).
class FileAt {
 public:
  explicit FileAt(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      size_ = static_cast<uint64_t>(info.st_size);
    }
  }
  FileAt(const FileAt&) = delete;
  FileAt& operator=(const FileAt&) = delete;
  ~FileAt() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint64_t size() const { return size_; }
  // Whether [offset, offset + size) lies in the file.
  bool fits(uint64_t offset, uint64_t size) const {
    return offset <= size_ && size <= size_ - offset;
  }
  // The size bytes at offset into to; false when they are not all there.
  bool read(uint64_t offset, void* to, size_t size) const {
    if (!fits(offset, size)) return false;
    auto* at = static_cast<char*>(to);
    while (size > 0) {
      const ssize_t got = ::pread(fd_, at, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      at += got;
      offset += static_cast<uint64_t>(got);
      size -= static_cast<size_t>(got);
    }
    return true;
  }
  // The text that starts at offset, up to its NUL (at most PATH_MAX bytes).
  std::string text(uint64_t offset) const {
    std::string out;
    char block[256];
    while (offset < size_ && out.size() < PATH_MAX) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof block, size_ - offset));
      if (!read(offset, block, n)) break;
      const void* nul = std::memchr(block, '\0', n);
      if (nul != nullptr) {
        out.append(block, static_cast<size_t>(static_cast<const char*>(nul) - block));
        return out;
      }
      out.append(block, n);
      offset += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace

DynamicInfo dynamicInfoOf(const std::string& path) {
  DynamicInfo info;
  const FileAt file(path);
  Elf64_Ehdr header{};
  if (!file.read(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return info;
  }
  if (header.e_phentsize != sizeof(Elf64_Phdr) ||
      !file.fits(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf64_Phdr))) {
    return info;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!file.read(header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) {
    return info;
  }
  // Addresses in the dynamic section are virtual: find their file offsets.
  const auto offsetOf = [&](uint64_t address, uint64_t& offset) {
    for (const Elf64_Phdr& s : segments) {
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address - s.p_vaddr < s.p_filesz) {
        offset = s.p_offset + (address - s.p_vaddr);
        return true;
      }
    }
    return false;
  };
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type == PT_INTERP && file.fits(s.p_offset, s.p_filesz) && s.p_filesz > 1) {
      info.interpreter = file.text(s.p_offset).substr(0, s.p_filesz);
    }
  }
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type != PT_DYNAMIC || !file.fits(s.p_offset, s.p_filesz)) continue;
    std::vector<Elf64_Dyn> entries(s.p_filesz / sizeof(Elf64_Dyn));
    if (!file.read(s.p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) return info;
    uint64_t strings = 0;
    for (const Elf64_Dyn& d : entries) {
      if (d.d_tag == DT_STRTAB && !offsetOf(d.d_un.d_ptr, strings)) return info;
    }
    if (strings == 0) return info;
    const auto text = [&](uint64_t at) {
      if (strings + at >= file.size()) return std::string();
      return file.text(strings + at);
    };
    const std::string origin = folderOf(path);
    for (const Elf64_Dyn& d : entries) {
      if (d.d_tag == DT_NEEDED) info.needed.push_back(text(d.d_un.d_val));
      if (d.d_tag == DT_RPATH) info.rpath = splitPaths(text(d.d_un.d_val), origin);
      if (d.d_tag == DT_RUNPATH) info.runpath = splitPaths(text(d.d_un.d_val), origin);
    }
  }
  return info;
}

namespace {

// The loader's cache (/etc/ld.so.cache, its format of glibc 2.32 on): the
// path it gives for each library name of this machine's kind. The file is
// read once and searched in place (a plan asks about a few names of its
// thousand or so).
class LoaderCache {
 public:
  static const LoaderCache& get() {
    static const LoaderCache cache;
    return cache;
  }
  // The path of the library name; "" when the cache has none.
  std::string find(const std::string& name) const {
    const std::string_view data = data_;
    const auto text = [&](uint32_t at) {
      if (at >= data.size()) return std::string_view();
      const std::string_view rest = data.substr(at);
      return rest.substr(0, rest.find('\0'));
    };
    for (uint32_t i = 0; i < count_; ++i) {
      int32_t flags = 0;
      uint32_t key = 0;
      uint32_t value = 0;
      const char* entry = data.data() + kHeader + size_t{i} * kEntry;
      std::memcpy(&flags, entry, 4);
      std::memcpy(&key, entry + 4, 4);
      std::memcpy(&value, entry + 8, 4);
      // An ELF library for glibc, of this machine's kind.
      if ((flags & 0xff) != 0x03) continue;
#if defined(__x86_64__)
      if ((flags & 0xff00) != 0x0300) continue;
#elif defined(__aarch64__)
      if ((flags & 0xff00) != 0x0a00) continue;
#endif
      if (text(key) == name) return std::string(text(value));
    }
    return "";
  }

 private:
  LoaderCache() {
    const FileAt file("/etc/ld.so.cache");
    constexpr uint64_t kMostBytes = uint64_t{16} << 20;  // the cache holds tens of KiB
    std::string data(static_cast<size_t>(std::min(file.size(), kMostBytes)), '\0');
    if (!file.read(0, data.data(), data.size())) return;
    constexpr std::string_view kMagic = "glibc-ld.so.cache1.1";
    if (data.size() < kHeader || std::string_view(data).substr(0, kMagic.size()) != kMagic) return;
    uint32_t count = 0;
    std::memcpy(&count, data.data() + 20, sizeof count);
    if (count > (data.size() - kHeader) / kEntry) return;
    data_ = std::move(data);
    count_ = count;
  }
  static constexpr size_t kHeader = 48;  // bytes before the entries
  static constexpr size_t kEntry = 24;   // bytes of an entry
  std::string data_;
  uint32_t count_ = 0;  // entries, each within data_
};

}  // namespace

std::string cachedLibrary(const std::string& name) { return LoaderCache::get().find(name); }

}  // namespace ordtest
