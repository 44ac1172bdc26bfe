/*
 * Answers two requests from the page: where a base folder is, and how path parts join. The
 * constructor registers one handler for each; a handler reads the call's arguments and answers
 * through its reply, with a path or a rejection. Joining is plain text work, so nothing is looked
 * up on disk and ".." stays as written.
 */
#include "shell/path_extension.hpp"

#include <glib.h>

#include "shell/command_table.hpp"

namespace kelvane::shell {

std::string join_paths(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    // The test looks at the end of the text so far: {"a", "b"} and {"a/", "b"} both give "a/b".
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
    out += part;
  }
  return out;
}

namespace {

class PathExtension : public TableExtension {
 public:
  PathExtension() : TableExtension("path") {
    command("resolve_directory", [](ExtensionCall& call) {
      const auto directory = text_argument(call.arguments, "directory");
      if (directory == "home") {
        call.reply.resolve(g_get_home_dir());
      } else if (directory == "video") {
        // The user's configured Videos folder; without one, the usual name under Home.
        const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
        call.reply.resolve(videos != nullptr ? std::string(videos) : join_paths({g_get_home_dir(), "Videos"}));
      } else {
        call.reply.reject("unknown directory " + directory.value_or(""));
      }
    });
    command("join", [](ExtensionCall& call) {
      // Only an object is searched; otherwise paths is end(), and the test below rejects before it
      // is dereferenced.
      auto paths = call.arguments.is_object() ? call.arguments.find("paths") : call.arguments.end();
      if (!call.arguments.is_object() || paths == call.arguments.end() || !paths->is_array()) {
        call.reply.reject(missing_argument_text("path", "join", "paths"));
        return;
      }
      std::vector<std::string> parts;
      for (const auto& part : *paths) {
        if (!part.is_string()) {
          call.reply.reject(missing_argument_text("path", "join", "paths"));
          return;
        }
        parts.push_back(part.get<std::string>());
      }
      call.reply.resolve(join_paths(parts));
    });
  }
};

}  // namespace

std::unique_ptr<Extension> make_path_extension() { return std::make_unique<PathExtension>(); }

}  // namespace kelvane::shell
