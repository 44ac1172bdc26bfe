/*
 * Offers the "open" command, which shows a GTK file chooser and answers with the chosen path or
 * paths. The command returns as soon as the dialog is visible; the reply waits in a PendingDialog
 * until the response signal arrives, and is resolved there. The Shell pointer set by attach
 * supplies the parent window, so attach must come before the first call.
 */
#include "shell/dialog_extension.hpp"

#include <gtk/gtk.h>

#include "shell/command_table.hpp"

namespace kelvane::shell {

std::string extension_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // Glob characters are wrapped in brackets to stand for themselves: "a*b" gives
    // "*.[aA][*][bB]". Characters without an ASCII case pair, such as digits, are added unchanged.
    if (c == '*' || c == '?' || c == '[' || c == ']') pattern += std::string("[") + c + "]";
    else if (upper != lower) pattern += std::string("[") + lower + upper + "]";
    else pattern += c;
  }
  return pattern;
}

namespace {

// Carries what the response handler needs once the call that opened the dialog has returned.
struct PendingDialog {
  ReplyHandle reply;
  bool multiple = false;
};

class DialogExtension : public TableExtension {
 public:
  DialogExtension() : TableExtension("dialog") {
    command("open", [this](ExtensionCall& call) { open(call); });
  }
  void attach(Shell& shell) override { shell_ = &shell; }

 private:
  void open(ExtensionCall& call) {
    // Missing or malformed options become an empty object, so the reads below fall back to their
    // defaults.
    const nlohmann::json options =
        call.arguments.is_object() && call.arguments.contains("options") && call.arguments["options"].is_object()
            ? call.arguments["options"]
            : nlohmann::json::object();
    const bool directory = options.value("directory", false);
    const bool multiple = options.value("multiple", false);
    const std::string title = options.contains("title") && options["title"].is_string()
                                  ? options["title"].get<std::string>()
                                  : (directory ? "Choose a folder" : "Choose a file");
    GtkWindow* parent = shell_->window(call.window_label);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
      const std::string path = options["defaultPath"].get<std::string>();
      // An existing folder is opened as the starting place; another path is handed over as a file
      // to preselect.
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, path.c_str());
      else gtk_file_chooser_set_filename(chooser, path.c_str());
    }
    // Filters apply to files only and are ignored when a folder is chosen.
    if (!directory && options.contains("filters") && options["filters"].is_array()) {
      for (const auto& filter : options["filters"]) {
        if (!filter.is_object()) continue;
        GtkFileFilter* file_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(file_filter, filter.value("name", std::string("Files")).c_str());
        if (filter.contains("extensions") && filter["extensions"].is_array())
          for (const auto& extension : filter["extensions"])
            if (extension.is_string())
              gtk_file_filter_add_pattern(file_filter, extension_pattern(extension.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, file_filter);  // takes the filter
      }
    }
    // The reply is moved out of the call, so from here on only the response handler can answer it.
    auto* pending = new PendingDialog{std::move(call.reply), multiple};
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK needs; it
    // can capture nothing, so the state travels as data.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                       // Takes ownership back from the signal's raw pointer, so the state is freed
                       // when the handler ends. Destroying the dialog below keeps a second
                       // response from reaching it.
                       std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
                       nlohmann::ordered_json answer;  // null: cancelled
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         nlohmann::ordered_json paths = nlohmann::ordered_json::array();
                         for (GSList* item = files; item != nullptr; item = item->next) {
                           // The JSON array copies the text, so the string can be freed at once;
                           // the list's own nodes are freed after the loop.
                           paths.push_back(static_cast<char*>(item->data));
                           g_free(item->data);
                         }
                         g_slist_free(files);
                         // With `multiple` the answer is an array even for one file; otherwise it
                         // is a single string. Cancelling or closing the dialog leaves it null.
                         if (pending->multiple) answer = std::move(paths);
                         else if (!paths.empty()) answer = paths[0];
                       }
                       pending->reply.resolve(std::move(answer));
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     pending);
    gtk_widget_show(dialog);
  }

  Shell* shell_ = nullptr;
};

}  // namespace

std::unique_ptr<Extension> make_dialog_extension() { return std::make_unique<DialogExtension>(); }

}  // namespace kelvane::shell
