#include "gtk_parts.hpp"

namespace shell::gtk {

namespace {

constexpr std::string_view kForeignPage = R"("commands are accepted from the app's page only")";
constexpr std::string_view kNotText = R"("malformed command message")";

// The answer the page's invoke() reads: a JS string holding {"ok":..,"value"|"error":..}.
void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, std::string_view json) {
  std::string envelope = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  envelope += json;
  envelope += '}';
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
};

struct PendingReplyRelease {
  void operator()(PendingReply* p) const {
    webkit_script_message_reply_unref(p->reply);
    delete p;
  }
};

}  // namespace

// The context that answers are made in. Not the message's own: WebKit releases the shared
// context it reads messages in once it has been idle for a moment, and a reference kept past
// that (a command answered seconds later) outlives its VM and corrupts the heap. Made once for
// the process and never released, for the same reason: a released context's timers still run
// on the main loop and free into its heap, and the next loop in this process would panic in the
// allocator.
JSCContext* PageMessages::reply_context() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

void PageMessages::receive(Backend& main_thread, Host& host, bool from_app_page, JSCValue* message,
                           WebKitScriptMessageReply* reply) {
  if (!from_app_page) {
    reply_with(reply, reply_context(), false, kForeignPage);
    return;
  }
  if (!jsc_value_is_string(message)) {
    reply_with(reply, reply_context(), false, kNotText);
    return;
  }
  gchar* raw = jsc_value_to_string(message);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);

  webkit_script_message_reply_ref(reply);
  // The reply is WebKit's: answered and released on the main thread only.
  std::shared_ptr<PendingReply> pending(new PendingReply{reply}, PendingReplyRelease{});
  Responder responder = answer_on_main(
      main_thread, std::move(pending),
      [](PendingReply& p, bool ok, const std::string& json) { reply_with(p.reply, reply_context(), ok, json); });
  host.page_message(std::move(text), std::move(responder));
}

}  // namespace shell::gtk
