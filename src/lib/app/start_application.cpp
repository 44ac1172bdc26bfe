#include "app/start_application.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "app/app_context.hpp"
#include "app/fatal_error.hpp"
#include "app/setup_gstreamer_env.hpp"
#include "app/shutdown.hpp"
#include "commands/dispatch.hpp"
#include "shell/extensions.hpp"
#include "shell/process_extension.hpp"

namespace kelvane {

namespace {

constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;
constexpr const char* context_thread_name = "gen-app-context";  // makes the generated application context

void register_extensions(shell::Builder& builder) {
  for (auto& extension : shell::make_default_extensions()) builder.extension(std::move(extension));
}

// SIGTERM and SIGINT end the event loop like a closed window does, so that the process ends the ordinary way.
void quit_on_termination_signals(shell::Shell& shell) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          static_cast<shell::Shell*>(data)->exit();
          return G_SOURCE_CONTINUE;
        },
        &shell);
  }
}

struct ContextJob {
  const std::function<shell::AppContext()>* build;
  std::optional<shell::AppContext> context;
  bool panicked = false;
};

// Builds the context on a thread of its own with an 8 MiB stack and waits for it at once.
shell::AppContext build_context_on_own_thread(const std::function<shell::AppContext()>& build) {
  ContextJob job{&build, std::nullopt, false};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_thread_stack_bytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<ContextJob*>(data);
        pthread_setname_np(pthread_self(), context_thread_name);
        try {
          job->context.emplace((*job->build)());
        } catch (...) {
          job->panicked = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) fatal_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::fflush(stderr);
    std::_Exit(fatal_exit_code);
  }
  return std::move(*job.context);
}

}  // namespace

std::vector<std::string> registered_extension_names() {
  shell::Builder builder;
  register_extensions(builder);
  return builder.extension_names();
}

void start_application_with(const std::function<shell::AppContext()>& build_context) {
  shell::Builder builder;
  register_extensions(builder);
  builder.setup([](shell::Shell& shell) {
    quit_on_termination_signals(shell);
    setup_gstreamer_env(shell);
  });
  builder.invoke_handler([](PageCall& call) { return dispatch_command(call); });
  shell::AppContext context = build_context_on_own_thread(build_context);
  Status ran = builder.run(std::move(context));
  if (!ran) fatal_error("error while running the application: " + ran.error());
  // The window is gone (closed, or the loop ended on a signal): the stream and the presence end before the
  // process, or before an installed update takes its place.
  shut_down_native_side();
  shell::restart_if_requested();
}

void start_application() { start_application_with(build_app_context); }

}  // namespace kelvane
