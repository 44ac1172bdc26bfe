// An extension whose commands are a table of name to handler, and the argument reads they share.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace kelvane::shell {

// A subclass registers its handlers through command(), usually in its constructor, and handle()
// picks one by name. The handler gets the call itself and is responsible for its reply.
class TableExtension : public Extension {
 public:
  using Handler = std::function<void(ExtensionCall&)>;

  std::string_view name() const override { return name_; }
  bool handle(ExtensionCall& call) override {
    auto found = commands_.find(call.command);
    // False tells the caller that the name is unknown; the call is left untouched.
    if (found == commands_.end()) return false;
    found->second(call);
    return true;
  }

 protected:
  explicit TableExtension(std::string name) : name_(std::move(name)) {}
  // Registering a name again replaces the earlier handler.
  void command(const std::string& name, Handler handler) { commands_[name] = std::move(handler); }

 private:
  std::string name_;
  std::map<std::string, Handler, std::less<>> commands_;
};

// The text value of `key`, or nothing (the caller rejects with `missing_argument_text`).
inline std::optional<std::string> text_argument(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Takes only a number stored as unsigned: from parsed JSON, 7 passes, while -7, 7.0 and "7" give
// nothing.
inline std::optional<std::uint64_t> id_argument(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// For "dialog", "open" and "title" the text is "invalid args `title` for command `dialog|open`".
inline std::string missing_argument_text(std::string_view extension, std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(extension) + "|" + std::string(command) +
         "`";
}

}  // namespace kelvane::shell
