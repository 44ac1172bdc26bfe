/*
 * Replaces the installed program folder with the one packed in an update archive. The archive is
 * unpacked into a new folder beside the installed one and its content is checked there, so a bad
 * archive is refused before the installed program is touched. Only then do the two folders change
 * places by renaming. Failures before the swap remove the working folder; after a success it
 * stays, because it holds the old program.
 */
#include "shell/update_install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

extern char** environ;

namespace kelvane::shell {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int code) { return std::system_category().message(code); }

// A folder can pass the X_OK test too, so the file type is checked as well. Links are followed.
bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Runs tar without a shell; answers its error output when it fails.
Status unpack(const fs::path& archive, const fs::path& into) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of tar; the copies made on 1 and 2 below do
  // not carry the flag and stay open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return make_error("cannot unpack the update: " + errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  const std::string archive_text = archive.string();
  const std::string into_text = into.string();
  // GNU tar keeps members inside the target: it strips leading slashes and refuses names with "..".
  std::vector<const char*> argv = {"tar", "--extract", "--gzip", "--file", archive_text.c_str(), "--directory",
                                   into_text.c_str(), "--no-same-owner", nullptr};
  pid_t child = 0;
  // The result is the error number itself; errno is not used.
  const int spawned = ::posix_spawnp(&child, "tar", &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  // The write end must be closed here before reading starts, or the read loop would never see the
  // end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return make_error("cannot unpack the update: tar cannot be started: " + errno_text(spawned));
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on after the limit, because tar would block on a full pipe. The limit is tested
    // before appending, so the text can reach 1999 + 4096 = 6095 bytes.
    if (output.size() < 2000) output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // The end of output does not give the exit status; waiting for the child does, and also clears
  // its process entry.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::success();
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return make_error("cannot unpack the update: " + (output.empty() ? std::string("tar failed") : output));
}

// Returns no error: it is called after the swap, when the new program is already in place.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Puts `incoming` at `installed` and the old program at `incoming`, atomically where the file system can.
Status swap_folders(const fs::path& incoming, const fs::path& installed, const fs::path& spare) {
  // With the exchange both names exist at every moment, and the old program ends up under the
  // incoming path. The spare path is used only by the fallback.
  if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0)
    return Status::success();
  // These three codes are taken to mean that the exchange is not supported; other errors, such as
  // missing permission, end the attempt here.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return make_error("cannot swap in the update: " + errno_text(errno));
  // Without an atomic exchange: move the old program aside, then the new one in, and back on failure.
  if (::rename(installed.c_str(), spare.c_str()) != 0)
    return make_error("cannot move the installed program aside: " + errno_text(errno));
  // Between the two renames nothing stands at the installed path, so a failure here moves the old
  // program back. The error code is kept first, since that rename can change errno.
  if (::rename(incoming.c_str(), installed.c_str()) != 0) {
    const int code = errno;
    ::rename(spare.c_str(), installed.c_str());
    return make_error("cannot move the update in place: " + errno_text(code));
  }
  return Status::success();
}

}  // namespace

// Used at the start of an installation, before anything is created on disk.
Status check_installed_folder(const fs::path& installed_folder, const std::string& executable_name) {
  std::error_code error;
  if (!fs::is_directory(installed_folder, error))
    return make_error("the installed program folder " + installed_folder.string() + " is missing");
  if (fs::exists(installed_folder / "CMakeCache.txt", error))
    return make_error("the program runs from a build folder (" + installed_folder.string() +
                      "); updates install only into a program folder laid out by the installation");
  if (!is_executable_file(installed_folder / executable_name))
    return make_error("the installed program folder " + installed_folder.string() + " holds no " + executable_name);
  return Status::success();
}

Result<InstalledUpdate> install_update_archive(const fs::path& archive, const fs::path& installed_folder,
                                               const std::string& executable_name) {
  if (Status checked = check_installed_folder(installed_folder, executable_name); !checked) return make_error(std::move(checked).take_error());
  // For "/opt/app" the pattern is "/opt/.app-update-XXXXXX", and mkdtemp fills in the X's in
  // place. The working folder has to be beside the program because a rename cannot cross file
  // systems; this also means the parent folder must be writable.
  std::string pattern = (installed_folder.parent_path() / ("." + installed_folder.filename().string() + "-update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return make_error("cannot make a folder beside the installed program: " + errno_text(errno));
  const fs::path staging = pattern;
  // Each failure from here on has to call this before returning. Its own errors are ignored so
  // that the first failure is the one reported.
  auto discard = [&staging] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };

  // A subfolder of its own keeps the archive's content apart from "previous", the name the
  // fallback swap may need.
  const fs::path unpacked_into = staging / "unpacked";
  std::error_code error;
  fs::create_directory(unpacked_into, error);
  if (error) {
    discard();
    return make_error("cannot make a folder beside the installed program: " + error.message());
  }
  if (Status unpacked = unpack(archive, unpacked_into); !unpacked) {
    discard();
    return make_error(std::move(unpacked).take_error());
  }

  // The archive holds exactly one folder: the program folder.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(unpacked_into, error)) entries.push_back(entry.path());
  // The count is tested before the first entry is used. The link test is needed because
  // is_directory follows links and would accept one that points to a folder elsewhere.
  if (error || entries.size() != 1 || fs::is_symlink(entries[0]) || !fs::is_directory(entries[0])) {
    discard();
    return make_error("the update archive does not hold one program folder");
  }
  const fs::path incoming = entries[0];
  // The last check before the swap: a program folder without its executable could not be started
  // once in place.
  if (!is_executable_file(incoming / executable_name)) {
    discard();
    return make_error("the update archive's program folder holds no executable " + executable_name);
  }

  if (Status swapped = swap_folders(incoming, installed_folder, staging / "previous"); !swapped) {
    discard();
    return make_error(std::move(swapped).take_error());
  }
  // Both names changed by the swap lie at or below this parent; syncing it makes the entry for the
  // installed folder durable.
  sync_folder(installed_folder.parent_path());
  // The old program is still inside this folder, under "unpacked" after an exchange or as
  // "previous" after the fallback, so it is handed to the caller and not removed here.
  return InstalledUpdate{staging};
}

}  // namespace kelvane::shell
