/*
 * Checks store names, reads a store file into a JSON object and writes one back by way of a
 * temporary file. Reading separates three outcomes: no file gives an empty store, a file with
 * unusable content is renamed and gives an empty store, and a failed read or rename gives an
 * error. Writing goes through fixed steps, each of which must succeed before the next: folder,
 * temporary file, data sync, rename, folder sync.
 */
#include "shell/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelvane::shell {

namespace {

std::string system_text(int error) { return std::strerror(error); }

// Owns one descriptor and closes it at the end of the scope, so the early error returns need no
// close of their own. It must not be copied, or the descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status sync_folder(const std::filesystem::path& folder) {
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return make_error("cannot open " + folder.string() + ": " + system_text(errno));
  if (::fsync(dir.fd) != 0) return make_error("cannot sync " + folder.string() + ": " + system_text(errno));
  return Status();
}

// Parents get the default permissions and only the last folder gets 0700. A failure to make the
// parents is not reported here, because mkdir then fails and gives the reason. EEXIST counts as
// success, since another process may have made the folder after the check.
Status make_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return Status();
  std::filesystem::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error("cannot make " + folder.string() + ": " + system_text(errno));
  return Status();
}

// For "a.json" at time 1700000000 this tries "a.json.corrupt-1700000000", then the same with "-1"
// up to "-999". A name whose existence cannot be determined is not taken as free.
std::optional<std::filesystem::path> free_aside_name(const std::filesystem::path& path, std::time_t now) {
  const std::string base = path.string() + ".corrupt-" + std::to_string(static_cast<long long>(now));
  for (int n = 0; n < 1000; ++n) {
    std::filesystem::path candidate = n == 0 ? base : base + "-" + std::to_string(n);
    std::error_code error;
    if (!std::filesystem::exists(candidate, error) && !error) return candidate;
  }
  return std::nullopt;
}

}  // namespace

bool is_bare_store_name(std::string_view name) {
  constexpr std::string_view suffix = ".json";
  // At least one character must stand before the suffix: ".json" alone has 5 and is refused,
  // "a.json" has 6 and passes.
  if (name.size() <= suffix.size() || name.size() > 255 || name.front() == '.') return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<LoadedStore> load_store_file(const std::filesystem::path& path, std::time_t now) {
  LoadedStore out;
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return out;
    return make_error("cannot read " + path.string() + ": " + system_text(errno));
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return make_error("cannot read " + path.string() + ": " + system_text(errno));
  // Opening a folder for reading succeeds, so the type is checked here, on the open descriptor
  // rather than by path.
  if (!S_ISREG(info.st_mode)) return make_error("cannot read " + path.string() + ": not a regular file");
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("cannot read " + path.string() + ": " + system_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Without exceptions a syntax error gives a discarded value. An empty file ends up there too,
  // and valid JSON such as [1] fails the object test, so both are set aside.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    out.values = std::move(parsed);
    return out;
  }
  const auto aside = free_aside_name(path, now);
  // If the rename fails the load must fail as well: an empty store opened on this path would
  // replace the old bytes at its next save.
  if (!aside || ::rename(path.c_str(), aside->c_str()) != 0)
    return make_error("cannot set aside the unreadable store file " + path.string());
  std::fprintf(stderr, "[store] %s is not a JSON object; set aside as %s, starting empty\n", path.c_str(),
               aside->c_str());
  std::fflush(stderr);
  out.set_aside = *aside;
  return out;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view text,
                             const std::function<void()>& after_open) {
  const std::filesystem::path folder = path.parent_path();
  if (Status made = make_folder(folder); !made) return made;
  static std::atomic<unsigned> counter{0};
  // The first write of "a.json" in process 42 uses ".a.json.tmp-42-0". The leading dot keeps it
  // from being a valid store name, and the shared folder keeps the later rename within one file
  // system.
  const std::filesystem::path temporary =
      folder / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1)));
  {
    Fd out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) return make_error("cannot write " + path.string() + ": " + system_text(errno));
    if (after_open) after_open();
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(out.fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      // A write may take only part of the text, so the loop goes on from what was written. Zero
      // counts as failure, which rules out an endless loop.
      if (n <= 0) {
        // Kept before the unlink, which can change errno.
        const std::string reason = system_text(errno);
        ::unlink(temporary.c_str());
        return make_error("cannot write " + path.string() + ": " + reason);
      }
      written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(out.fd) != 0) {
      const std::string reason = system_text(errno);
      ::unlink(temporary.c_str());
      return make_error("cannot write " + path.string() + ": " + reason);
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = system_text(errno);
    ::unlink(temporary.c_str());
    return make_error("cannot write " + path.string() + ": " + reason);
  }
  // Makes the rename itself durable. An error from here means the new text is already in place but
  // may not survive a crash.
  return sync_folder(folder);
}

std::string store_text(const nlohmann::json& values) {
  // Text that is not valid UTF-8 is written with replacement characters; the default handler would
  // throw.
  return values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace kelvane::shell
