// quorvel-image-tool: the updater's only reader of downloaded disk images, run as a
// process of its own so a fault in the archive reader cannot touch the application.
//
//   quorvel-image-tool extract IMAGE DIR   unpacks the ISO 9660 image into the empty DIR
//   quorvel-image-tool verify-arch FILE    succeeds when FILE is an ELF executable for
//                                          this machine's architecture
//
// Exit status 0 on success, 1 on a refused or broken input, 2 on a usage error. The
// image comes from the network: every name is checked before anything is written, no
// write ever follows a symbolic link, and entries a bundle never holds (hard links,
// devices, FIFOs, sockets) refuse the whole image.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int refuse(const char* what, std::string_view name = {}) {
  std::fprintf(stderr, "quorvel-image-tool: %s%s%.*s\n", what, name.empty() ? "" : ": ",
               static_cast<int>(name.size()), name.data());
  return 1;
}

// Splits a member name into components; false for absolute names, "..", and names that
// are empty once "." components are dropped.
bool safeComponents(std::string_view name, std::vector<std::string>& out) {
  out.clear();
  if (name.empty() || name.front() == '/') return false;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    out.emplace_back(part);
  }
  return !out.empty();
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens (creating with 0700 where missing) each directory on the way to the last
// component, never following a symbolic link.
Fd openParent(int root, const std::vector<std::string>& parts) {
  Fd dir(fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i + 1 < parts.size() && dir.ok(); ++i) {
    const char* c = parts[i].c_str();
    if (mkdirat(dir.get(), c, 0700) != 0 && errno != EEXIST) return Fd();
    dir = Fd(openat(dir.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

int extract(const char* image, const char* target) {
  struct stat imageStat {};
  if (stat(image, &imageStat) != 0 || !S_ISREG(imageStat.st_mode)) return refuse("not a regular file", image);
  // The image's contents can never honestly be larger than the image itself.
  const std::int64_t budget = imageStat.st_size;
  std::int64_t written = 0;

  Fd root(open(target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.ok()) return refuse("cannot open the target directory", target);

  archive* a = archive_read_new();
  archive_read_support_format_iso9660(a);
  if (archive_read_open_filename(a, image, 65536) != ARCHIVE_OK) {
    refuse("not an ISO 9660 image", archive_error_string(a) ? archive_error_string(a) : "");
    archive_read_free(a);
    return 1;
  }
  int status = 0;
  std::vector<std::string> parts;
  std::vector<char> buf(65536);
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      status = refuse("broken image", archive_error_string(a) ? archive_error_string(a) : "");
      break;
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (name == "." || name == "./") continue;  // the image's root: the target itself
    if (!safeComponents(name, parts)) {
      status = refuse("unsafe name", name);
      break;
    }
    if (archive_entry_hardlink(e)) {
      status = refuse("hard link", name);
      break;
    }
    Fd parent = openParent(root.get(), parts);
    if (!parent.ok()) {
      status = refuse("cannot reach the directory of", name);
      break;
    }
    const char* leaf = parts.back().c_str();
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      if (mkdirat(parent.get(), leaf, 0700) != 0) {
        // Already made as the parent of an earlier entry: fine only if it is a directory.
        const int err = errno;
        Fd d(openat(parent.get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (err != EEXIST || !d.ok()) {
          status = refuse("cannot make directory", name);
          break;
        }
      }
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(e);
      // Recreated literally: whether it stays inside the bundle is the signature check's
      // question, and nothing here writes through it.
      if (!to || symlinkat(to, parent.get(), leaf) != 0) {
        status = refuse("cannot make symbolic link", name);
        break;
      }
    } else if (type == AE_IFREG) {
      const mode_t mode = (archive_entry_perm(e) & 0111) ? 0700 : 0600;
      Fd out(openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!out.ok()) {
        status = refuse("cannot create", name);
        break;
      }
      for (;;) {
        const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
          status = refuse("broken file data", name);
          break;
        }
        written += n;
        if (written > budget) {
          status = refuse("contents larger than the image", name);
          break;
        }
        for (la_ssize_t off = 0; off < n;) {
          const ssize_t w = write(out.get(), buf.data() + off, static_cast<size_t>(n - off));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            status = refuse("write failed", name);
            break;
          }
          off += w;
        }
        if (status) break;
      }
      if (status) break;
      if (fchmod(out.get(), mode) != 0) {
        status = refuse("cannot set mode", name);
        break;
      }
    } else {
      status = refuse("not a file, directory or symbolic link", name);
      break;
    }
  }
  archive_read_free(a);
  return status;
}

constexpr std::uint16_t machineArch() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
  return EM_RISCV;
#else
#error "no ELF machine number for this architecture"
#endif
}

int verifyArch(const char* path) {
  Fd f(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f.ok() || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file", path);
  Elf64_Ehdr h{};
  if (pread(f.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return refuse("not an ELF file", path);
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
      h.e_ident[EI_DATA] != ELFDATA2LSB)
    return refuse("not a 64-bit little-endian ELF file", path);
  if (h.e_type != ET_EXEC && h.e_type != ET_DYN) return refuse("not an executable", path);
  if (h.e_machine != machineArch()) return refuse("built for another architecture", path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "extract") return extract(argv[2], argv[3]);
  if (argc == 3 && std::string_view(argv[1]) == "verify-arch") return verifyArch(argv[2]);
  std::fprintf(stderr, "usage: quorvel-image-tool extract IMAGE DIR | verify-arch FILE\n");
  return 2;
}
