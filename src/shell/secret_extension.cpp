/*
 * Answers the page's calls to seal a text, unseal it again, or ask whether it is sealed, with one
 * key per process. Sealing and unsealing check their argument on the calling thread, then move the
 * reply into a job on the blocking pool, where the key is obtained and the work done. The key
 * comes from the Secret Service, else from a key file, and stays cached under a mutex once found.
 * attach() must run before a command that needs the key, because it sets the identifier and paths
 * the lookup uses.
 */
#include "shell/secret_extension.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"
#include "shell/command_table.hpp"
#include "shell/secret_box.hpp"
#include "shell/system_handler.hpp"

namespace kelvane::shell {

namespace {

constexpr const char* key_file_name = "session.key";
// Without a Secret Service the key lives in a folder of its own under the user's configuration folder, not
// beside the sealed token in the data folder, so a copy of the data folder does not carry the key with it.
constexpr const char* key_folder_name = "keys";

const SecretSchema* key_schema() {
  // Built field by field: the struct ends in reserved members that must stay zero.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.kelvane.app.SessionKey";
    s.flags = SECRET_SCHEMA_NONE;
    // The lookup and store calls below must pass this same attribute name, or libsecret rejects
    // them as not matching the schema.
    s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Whether a Secret Service can answer: a session bus is named and the service's name is owned or can be
// started there. Without this check libsecret may start a bus of its own.
bool secret_service_answers() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool answers = false;
  // The second question is asked only if the first fails or finds no owner. Each may wait 2000 ms,
  // so two silent calls cost about four seconds.
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    const bool has_owner = std::strcmp(method, "NameHasOwner") == 0;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        has_owner ? g_variant_new("(s)", "org.freedesktop.secrets") : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    if (reply == nullptr) {
      g_clear_error(&error);
      continue;
    }
    if (has_owner) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      answers = owned;
    } else {
      GVariantIter* names = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &names);
      // "&s" lends the name from the reply without a copy, so it must not be freed here nor used
      // after the reply is released.
      while (g_variant_iter_next(names, "&s", &name))
        if (std::strcmp(name, "org.freedesktop.secrets") == 0) answers = true;
      g_variant_iter_free(names);
    }
    g_variant_unref(reply);
    if (answers) break;
  }
  g_object_unref(bus);
  return answers;
}

// Creates a key only when the lookup succeeds and finds no entry. An entry that does not decode is
// left in place and gives nullopt, which sends obtain_key() to the key file.
std::optional<SecretKey> key_from_secret_service(const std::string& identifier) {
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, "application", identifier.c_str(), nullptr);
  if (error != nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  SecretKey key{};
  if (stored != nullptr) {
    std::size_t length = 0;
    // The text must decode to exactly the key's size: a longer one does not fit the buffer and
    // fails, a shorter one is caught by the length check.
    const bool decoded = sodium_base642bin(key.data(), key.size(), stored, std::strlen(stored), nullptr, &length,
                                           nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                         length == key.size();
    secret_password_free(stored);
    if (decoded) return key;
    return std::nullopt;
  }
  randombytes_buf(key.data(), key.size());
  // Room for the text and its terminator: a 32-byte key, for instance, takes 44 characters plus
  // one.
  char encoded[64];
  sodium_bin2base64(encoded, sizeof encoded, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  const gboolean saved = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Kelvane session key",
                                                    encoded, nullptr, &error, "application", identifier.c_str(), nullptr);
  sodium_memzero(encoded, sizeof encoded);
  // A key that could not be saved is dropped, since values sealed with it could not be opened
  // after a restart.
  if (!saved) {
    g_clear_error(&error);
    return std::nullopt;
  }
  return key;
}

class SecretExtension : public TableExtension {
 public:
  SecretExtension() : TableExtension("secret") {
    command("seal", [this](ExtensionCall& call) {
      auto value = text_argument(call.arguments, "value");
      if (!value) return call.reply.reject(missing_argument_text("secret", "seal", "value"));
      with_key(std::move(call.reply), [value = std::move(*value)](const SecretKey& key, ReplyHandle& reply) {
        reply.resolve(seal_with_key(key, value));
      });
    });
    command("unseal", [this](ExtensionCall& call) {
      auto stored = text_argument(call.arguments, "stored");
      if (!stored) return call.reply.reject(missing_argument_text("secret", "unseal", "stored"));
      if (!is_sealed(*stored)) return call.reply.resolve(*stored);  // a clear value of an earlier version
      with_key(std::move(call.reply), [stored = std::move(*stored)](const SecretKey& key, ReplyHandle& reply) {
        Result<std::string> value = unseal_with_key(key, stored);
        if (value) reply.resolve(std::move(*value));
        else reply.reject(value.error());
      });
    });
    command("is_sealed", [](ExtensionCall& call) {
      auto stored = text_argument(call.arguments, "stored");
      if (!stored) return call.reply.reject(missing_argument_text("secret", "is_sealed", "stored"));
      call.reply.resolve(is_sealed(*stored));
    });
  }

  void attach(Shell& shell) override {
    identifier_ = shell.context().config.identifier;
    key_path_ = std::filesystem::path(g_get_user_config_dir()) / identifier_ / key_folder_name / key_file_name;
    earlier_key_path_ = std::filesystem::path(app_data_dir(identifier_)) / key_file_name;
  }

 private:
  // Looking up the key can block on the bus or the disk, so it runs on the pool. The job captures
  // this, so the extension must outlive it.
  template <typename Work>
  void with_key(ReplyHandle reply, Work work) {
    Runtime::global().blocking_pool().post([this, reply = std::move(reply), work = std::move(work)]() mutable {
      Result<SecretKey> key = obtain_key();
      if (!key) return reply.reject(key.error());
      work(*key, reply);
    });
  }

  Result<SecretKey> obtain_key() {
    // Held through the whole lookup, so two first calls at once cannot each create a key. A
    // failure is not cached; the next call tries again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (key_) return *key_;
    if (secret_service_answers()) {
      if (auto key = key_from_secret_service(identifier_)) {
        key_ = *key;
        std::printf("[secret] session key kept in the Secret Service\n");
        std::fflush(stdout);
        return *key_;
      }
    }
    Result<SecretKey> key = load_or_create_key_file(key_path_, earlier_key_path_);
    if (key) key_ = *key;
    return key;
  }

  std::string identifier_;
  std::filesystem::path key_path_;
  std::filesystem::path earlier_key_path_;
  std::mutex mutex_;
  std::optional<SecretKey> key_;
};

}  // namespace

std::unique_ptr<Extension> make_secret_extension() { return std::make_unique<SecretExtension>(); }

}  // namespace kelvane::shell
