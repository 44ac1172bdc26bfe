/*
 * Seals short texts with libsodium's secret box and keeps the key for it in a file of the current
 * user. seal_with_key and unseal_with_key work in memory on a key the caller passes in.
 * load_or_create_key_file supplies that key: it prepares the folder, then reads the existing file,
 * or takes over the key at the earlier path, or makes a random one. Several processes may do this
 * at once; the first to link its file into place wins and the others read that key.
 */
#include "shell/secret_box.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace kelvane::shell {

namespace {

bool sodium_ready() {
  // sodium_init gives 1 when the library is already set up, so only a negative result is failure.
  // The static runs it once, even with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Closes the descriptor on every return path; the -1 of a failed open is left alone.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<SecretKey> read_key(int fd, const std::filesystem::path& path) {
  struct stat info {};
  // The open descriptor is examined, not the path, so the checks concern the very file that is
  // read below.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return make_error("the key file " + path.string() + " is not a file of this user");
  // The mask covers the bits of group and others: 0640 leaves 040 and is tightened, 0600 leaves 0.
  if ((info.st_mode & 077) != 0) {
    // Only the owner may read the key; tighten a looser mode rather than keep using it as it is.
    if (::fchmod(fd, 0600) != 0) return make_error("the key file " + path.string() + " is readable by others");
    std::fprintf(stderr, "[secret] %s was readable by others; now readable by its owner only\n", path.c_str());
  }
  SecretKey key{};
  std::size_t got = 0;
  // One read may deliver less than asked, so the loop goes on until all 32 bytes are there. An
  // interrupted read is repeated; a file that ends early counts as damaged.
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return make_error("the key file " + path.string() + " is damaged");
    got += static_cast<std::size_t>(n);
  }
  return key;
}

}  // namespace

// substr shortens its count to the text's end, so a text shorter than the marker just compares
// unequal.
bool is_sealed(std::string_view stored) { return stored.substr(0, sealed_marker.size()) == sealed_marker; }

std::string seal_with_key(const SecretKey& key, std::string_view value) {
  sodium_ready();
  // The layout is nonce (24 bytes), authentication tag (16), then the encrypted value: 10 bytes of
  // value give 50 packed bytes and 68 characters of Base64.
  std::vector<unsigned char> packed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + value.size());
  // A nonce must not repeat under one key, so each call draws a new one; sealing the same value
  // twice gives different texts.
  randombytes_buf(packed.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(packed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(value.data()), value.size(), packed.data(), key.data());
  std::string encoded(sodium_base64_encoded_len(packed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), packed.data(), packed.size(), sodium_base64_VARIANT_ORIGINAL);
  // The computed length includes the closing NUL, which is cut off here.
  encoded.resize(std::strlen(encoded.c_str()));
  return std::string(sealed_marker) + encoded;
}

Result<std::string> unseal_with_key(const SecretKey& key, std::string_view stored) {
  if (!is_sealed(stored)) return std::string(stored);
  sodium_ready();
  const std::string_view encoded = stored.substr(sealed_marker.size());
  std::vector<unsigned char> packed(encoded.size());
  std::size_t length = 0;
  // With no end pointer passed, libsodium treats unread trailing characters as an error. The
  // length test keeps the subtractions below from wrapping around.
  if (sodium_base642bin(packed.data(), packed.size(), encoded.data(), encoded.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return make_error("the sealed value is damaged");
  const std::size_t box = length - crypto_secretbox_NONCEBYTES;
  std::string value(box - crypto_secretbox_MACBYTES, '\0');
  // The tag is verified before the value is used, so a changed text or another key gives an error
  // and not garbled output.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(value.data()),
                                 packed.data() + crypto_secretbox_NONCEBYTES, box, packed.data(), key.data()) != 0)
    return make_error("the sealed value cannot be opened with this user's key");
  return value;
}

namespace {

// The key's folder holds nothing else and only its owner may enter it.
Status prepare_key_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error("cannot make the key folder " + folder.string() + ": " + std::strerror(errno));
  struct stat info {};
  // lstat does not follow links, so a symbolic link in the folder's place is refused even when it
  // leads to a folder.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return make_error("the key folder " + folder.string() + " is not a folder of this user");
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return make_error("the key folder " + folder.string() + " is open to others");
  return Status();
}

// Writes `key` under a temporary name and links it into place, so no reader ever sees a part of a key.
// False when a key file is there already (another caller made it first).
Result<bool> place_key(const std::filesystem::path& path, const SecretKey& key) {
  const std::filesystem::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
  Fd made{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (made.fd < 0) return make_error("cannot make the key file " + path.string() + ": " + std::strerror(errno));
  const bool written = ::write(made.fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                       ::fsync(made.fd) == 0;
  // link fails with EEXIST where rename would replace the file, so a key already in use is not
  // overwritten. The fsync before it puts the bytes on disk before the name appears.
  const int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
  // Saved at once, because unlink may change errno.
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (!written) return make_error("cannot make the key file " + path.string());
  if (linked == 0) return true;
  if (link_error != EEXIST) return make_error("cannot make the key file " + path.string() + ": " + std::strerror(link_error));
  return false;
}

// A file that cannot be opened counts as no earlier key. One that opens but fails read_key sets
// `problem`, and the caller then stops instead of making a new key.
std::optional<SecretKey> earlier_key(const std::optional<std::filesystem::path>& earlier_path, Status& problem) {
  if (!earlier_path) return std::nullopt;
  Fd earlier{::open(earlier_path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (earlier.fd < 0) return std::nullopt;
  Result<SecretKey> key = read_key(earlier.fd, *earlier_path);
  if (!key) {
    problem = make_error(key.error());
    return std::nullopt;
  }
  return *key;
}

}  // namespace

Result<SecretKey> load_or_create_key_file(const std::filesystem::path& path,
                                          const std::optional<std::filesystem::path>& earlier_path) {
  sodium_ready();
  if (Status folder = prepare_key_folder(path.parent_path()); !folder) return make_error(folder.error());
  // A round that loses the race in place_key goes back to open the winner's file.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd existing{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (existing.fd >= 0) {
      Result<SecretKey> key = read_key(existing.fd, path);
      // A move cut short after the new file was in place leaves the earlier one: it goes once it is the same key.
      Status ignored;
      // An absent earlier key never equals a key, so earlier_path is set whenever the unlink is
      // reached.
      if (key && earlier_key(earlier_path, ignored) == *key) ::unlink(earlier_path->c_str());
      return key;
    }
    // Only a missing file leads to making a key; after any other error a new key could not open
    // what was sealed before.
    if (errno != ENOENT) return make_error("cannot read the key file " + path.string() + ": " + std::strerror(errno));

    Status problem;
    const std::optional<SecretKey> moved = earlier_key(earlier_path, problem);
    if (!problem) return make_error(problem.error());
    SecretKey key{};
    if (moved) key = *moved;
    else randombytes_buf(key.data(), key.size());
    Result<bool> placed = place_key(path, key);
    if (!placed) return make_error(placed.error());
    // The earlier file goes only once its key is in place. If another caller was first, the next
    // round compares the two keys.
    if (moved && *placed) {
      ::unlink(earlier_path->c_str());
      std::fprintf(stderr, "[secret] the session key moved from %s to %s\n", earlier_path->c_str(), path.c_str());
    }
    if (*placed) return key;
    // Another caller made it first: read theirs.
  }
  return make_error("cannot make the key file " + path.string());
}

}  // namespace kelvane::shell
