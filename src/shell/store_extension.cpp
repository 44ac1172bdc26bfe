/*
 * Answers the page's calls on key-value stores that live in memory as JSON objects. A load turns a
 * file name into a numeric id, and the other commands find their store by that id, so a load has
 * to come first. Loading and saving do their disk work on the runtime's blocking pool, while get,
 * set and delete answer at once from memory. One lock guards the tables of open stores, and each
 * store has separate locks for its values and its saves.
 */
#include "shell/store_extension.hpp"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/runtime.hpp"
#include "shell/command_table.hpp"
#include "shell/store_file.hpp"
#include "shell/system_handler.hpp"

namespace kelvane::shell {

namespace {

// A queued save holds its own reference to this, so it needs neither the extension nor its tables
// while it runs.
struct OpenStore {
  std::filesystem::path path;
  std::mutex mutex;  // guards `values`
  nlohmann::json values = nlohmann::json::object();
  std::mutex save_mutex;  // one save at a time, in the order they were asked for
};

class StoreExtension : public TableExtension {
 public:
  StoreExtension() : TableExtension("store") {
    command("load", [this](ExtensionCall& call) { load(call); });
    command("get", [this](ExtensionCall& call) {
      auto store = find(call, "get");
      if (!store) return;
      auto key = text_argument(call.arguments, "key");
      if (!key) return call.reply.reject(missing_argument_text("store", "get", "key"));
      std::lock_guard<std::mutex> lock(store->mutex);
      auto found = store->values.find(*key);
      // The answer is a pair of value and found flag, so a stored null can be told from a missing
      // key: [null, true] against [null, false].
      nlohmann::ordered_json answer = nlohmann::ordered_json::array();
      answer.push_back(found != store->values.end() ? nlohmann::ordered_json(*found) : nlohmann::ordered_json());
      answer.push_back(found != store->values.end());
      call.reply.resolve(std::move(answer));
    });
    command("set", [this](ExtensionCall& call) {
      auto store = find(call, "set");
      if (!store) return;
      auto key = text_argument(call.arguments, "key");
      if (!key || !call.arguments.contains("value"))
        return call.reply.reject(missing_argument_text("store", "set", !key ? "key" : "value"));
      std::lock_guard<std::mutex> lock(store->mutex);
      store->values[*key] = call.arguments["value"];
      call.reply.resolve(nullptr);
    });
    command("delete", [this](ExtensionCall& call) {
      auto store = find(call, "delete");
      if (!store) return;
      auto key = text_argument(call.arguments, "key");
      if (!key) return call.reply.reject(missing_argument_text("store", "delete", "key"));
      std::lock_guard<std::mutex> lock(store->mutex);
      // Erasing by key gives the number of entries removed, 0 or 1, so the page gets false for a
      // key that was not there.
      call.reply.resolve(store->values.erase(*key) > 0);
    });
    command("save", [this](ExtensionCall& call) {
      auto store = find(call, "save");
      if (!store) return;
      Runtime::global().blocking_pool().post([store, reply = std::move(call.reply)]() mutable {
        // Taken before the values are copied and held until the file is written. Otherwise a save
        // with an older copy could finish last and put old values back in the file.
        std::lock_guard<std::mutex> saving(store->save_mutex);
        std::string text;
        {
          // Held only while the text is made, so get, set and delete do not wait for the disk.
          std::lock_guard<std::mutex> lock(store->mutex);
          text = store_text(store->values);
        }
        Status written = write_file_atomically(store->path, text);
        if (written) reply.resolve(nullptr);
        else reply.reject(written.error());
      });
    });
  }

  // Has to run before the first load. The folder is not changed afterwards, which is why load
  // reads it without a lock.
  void attach(Shell& shell) override { folder_ = app_data_dir(shell.context().config.identifier); }

 private:
  void load(ExtensionCall& call) {
    auto name = text_argument(call.arguments, "path");
    if (!name) return call.reply.reject(missing_argument_text("store", "load", "path"));
    // The name is joined to the data folder below; without a slash or a leading dot in it, the
    // path cannot leave that folder.
    if (!is_bare_store_name(*name))
      return call.reply.reject("store file names are bare names ending in .json: " + *name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // One store per file for the life of the process: a second load (a reloaded page) sees the same values.
      if (auto found = by_name_.find(*name); found != by_name_.end()) return call.reply.resolve(found->second);
    }
    const std::filesystem::path path = std::filesystem::path(folder_) / *name;
    Runtime::global().blocking_pool().post([this, name = *name, path, reply = std::move(call.reply)]() mutable {
      Result<LoadedStore> loaded = load_store_file(path, std::time(nullptr));
      if (!loaded) return reply.reject(loaded.error());
      std::lock_guard<std::mutex> lock(mutex_);
      // The lock was free during the disk read, so two loads of one name can both get here. The
      // second finds the first one's id and drops what it read, which keeps one set of values per
      // file.
      if (auto found = by_name_.find(name); found != by_name_.end()) return reply.resolve(found->second);
      auto store = std::make_shared<OpenStore>();
      store->path = path;
      store->values = std::move(loaded->values);
      const std::uint64_t rid = next_rid_++;
      stores_[rid] = store;
      by_name_[name] = rid;
      reply.resolve(rid);
    });
  }

  // On failure this has already rejected the call, so a caller that gets null must return without
  // replying. The table lock ends with this method; the caller then locks the store's own mutex.
  std::shared_ptr<OpenStore> find(ExtensionCall& call, const char* command) {
    auto rid = id_argument(call.arguments, "rid");
    if (!rid) {
      call.reply.reject(missing_argument_text("store", command, "rid"));
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = stores_.find(*rid);
    if (found == stores_.end()) {
      call.reply.reject("no store is open under " + std::to_string(*rid));
      return nullptr;
    }
    return found->second;
  }

  std::string folder_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<OpenStore>> stores_;
  std::map<std::string, std::uint64_t> by_name_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace

std::unique_ptr<Extension> make_store_extension() { return std::make_unique<StoreExtension>(); }

}  // namespace kelvane::shell
