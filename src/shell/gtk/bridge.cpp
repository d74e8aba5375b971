// The page bridge. A page calls the host through a script message handler with reply; the main
// thread reads a message's kind, key and command name, copies the argument text out untouched and
// hands the call on. Nothing here parses an argument.
#include "shell/gtk/bridge.h"

#include <webkit2/webkit2.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "embedded.h"
#include "shell/api/operations.h"
#include "shell/bridge/access.h"
#include "shell/bridge/byte_source.h"
#include "shell/bridge/reply_letters.h"
#include "shell/bridge/transfers.h"
#include "shell/gtk/gobject.h"
#include "shell/gtk/toolkit.h"
#include "shell/sys/base64.h"
#include "shell/sys/utf8.h"

namespace orsel::shell::gtk::embedded {
extern const std::string_view bridge_script;
}

namespace shell::gtk {
namespace {

constexpr const char* kHandlerName = "orselBridge";
// Bounds for the short fields, so that a forged message cannot make them large.
constexpr std::size_t kMaxKindBytes = 8;
constexpr std::size_t kMaxKeyBytes = 256;
constexpr std::size_t kMaxCommandBytes = 1024;
constexpr std::size_t kMaxTransferIdBytes = 64;
// One message's text, in both directions. The page script sends at most 349,525 UTF-16 units per
// message, at most 1 MiB of UTF-8; a longer text is not from it. A longer reply is held and
// taken by the page in pieces of this size.
constexpr std::size_t kMaxMessageTextBytes = std::size_t{1} << 20;
// Replies shorter than this are handed to the engine as C strings (see return_text).
constexpr std::size_t kShortReplyBytes = std::size_t{64} << 10;
// The bytes of one piece of a long bytes reply: their base64 text fills one message.
constexpr std::size_t kReplyPieceBytes = kMaxMessageTextBytes / 4 * 3;

// A text as a JSON string; a file name that is not UTF-8 keeps U+FFFD in its place.
std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Answers a message with `text`. A long text (a piece of a long reply) is converted from where it
// is, its length known: no scan for its end and no wide copy on the way, which halves the main
// thread's time per piece. Short ones go the engine's plain way, measured faster for them, in this
// process and in the page's.
void return_text(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
  GObjectPtr<JSCValue> value;
  if (text.size() < kShortReplyBytes) {
    value = adopt(jsc_value_new_string(context, text.c_str()));
  } else {
    auto* owned = new std::string(std::move(text));
    GBytesPtr bytes(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned));
    value = adopt(jsc_value_new_string_from_bytes(context, bytes.get()));
  }
  webkit_script_message_reply_return_value(reply, value.get());
}

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    if (reply) webkit_script_message_reply_unref(reply);
  }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

// What one web view's bridge keeps. Lives as long as the longest of its signal connections.
struct BridgeState {
  BridgeState(std::shared_ptr<const BridgeHost> h, std::weak_ptr<Window> w, WebKitWebView* view)
      : host(std::move(h)), window(std::move(w)), main_thread(std::this_thread::get_id()) {
    g_weak_ref_init(&web_view, view);
  }
  ~BridgeState() { g_weak_ref_clear(&web_view); }
  BridgeState(const BridgeState&) = delete;
  BridgeState& operator=(const BridgeState&) = delete;

  std::shared_ptr<const BridgeHost> host;
  std::weak_ptr<Window> window;
  GWeakRef web_view;
  std::thread::id main_thread;
  // Argument texts that arrive in pieces, and replies that leave in pieces; dropped with their
  // document, whose number tells a late reply to an earlier document from one to this.
  Transfers transfers;
  HeldReplies replies;
  std::uint64_t document = 0;
  ButtonPress last_press;
  // The origin of the address the last call came from: a page makes its calls from one address,
  // which is parsed again only when it changes.
  std::string origin_url;
  PageOrigin origin;
  bool origin_known = false;
};

// A page's reply channel. WebKit objects may be touched on the main thread only, so this is made
// there and unreffed there; when the loop is gone it is let go without an unref (the process is
// ending and WebKit can no longer be called).
struct PendingReply {
  PendingReply(ReplyPtr r, GObjectPtr<JSCContext> c, const std::shared_ptr<BridgeState>& s)
      : reply(std::move(r)),
        context(std::move(c)),
        main_thread(s->main_thread),
        state(s),
        document(s->document) {}
  ~PendingReply() {
    if (std::this_thread::get_id() == main_thread) return;
    (void)reply.release();
    (void)context.release();
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // A text longer than one message is held for the page, which gets '2' and the id to ask for
  // its pieces by. A reply to a document that has gone is dropped.
  void answer(std::string text) {
    if (text.size() > kMaxMessageTextBytes) {
      const std::shared_ptr<BridgeState> s = held_by();
      if (!s) return;
      text = reply_letter::kLongText + s->replies.hold(std::move(text));
    }
    send(std::move(text));
  }

  // Bytes whose base64 text is longer than one message are held for the page, which gets '3'
  // and [id, the number of bytes, the bytes per piece], and takes the pieces several at once.
  void answer_bytes(std::string bytes) {
    if (fits_one_message(bytes.size()))
      return send(reply_letter::kFulfil + bytes_value_text(bytes));
    answer_source(memory_bytes(std::move(bytes)));
  }

  // The same for bytes to be read as the page takes them (long ones only), or the refusal when
  // this document holds too many open files already.
  void answer_source(std::shared_ptr<const ByteSource> source) {
    const std::shared_ptr<BridgeState> s = held_by();
    if (!s) return;
    const std::uint64_t size = source->size();
    auto id = s->replies.hold_bytes(std::move(source), kReplyPieceBytes);
    if (!id) return send(reply_letter::kReject + json_text(id.error().message));
    send(reply_letter::kLongBytes +
         nlohmann::json::array({id.value(), size, kReplyPieceBytes}).dump());
  }

  // A piece of the bytes reply `id`, read and encoded on a worker: its base64 text, or '!' and
  // the JSON text of the reason it could not be read, which rejects the page's call and lets the
  // reply go. Dropped when the document that asked has gone.
  void answer_piece(const std::string& id, Result<std::string> piece) {
    const std::shared_ptr<BridgeState> s = held_by();
    if (!s) return;
    if (piece) return send(std::move(piece).value());
    s->replies.drop_bytes(id);
    send(reply_letter::kUnreadPiece + json_text(piece.error().message));
  }

  // Whether `size` bytes go inside one reply message as base64.
  static bool fits_one_message(std::uint64_t size) {
    return (size + 2) / 3 * 4 + 16 <= kMaxMessageTextBytes;
  }

  ReplyPtr reply;
  GObjectPtr<JSCContext> context;
  std::thread::id main_thread;
  std::weak_ptr<BridgeState> state;
  std::uint64_t document;

 private:
  // The bridge that holds a long reply for the page; none when the calling document has gone.
  std::shared_ptr<BridgeState> held_by() const {
    std::shared_ptr<BridgeState> s = state.lock();
    return s && s->document == document ? s : nullptr;
  }

  void send(std::string text) { return_text(reply.get(), context.get(), std::move(text)); }
};

class BridgeReplier final : public detail::Replier {
 public:
  BridgeReplier(std::unique_ptr<PendingReply> pending, AppHandle app)
      : pending_(std::move(pending)), app_(std::move(app)) {}

  // Released unanswered: the reply object goes back to WebKit on the main thread, which answers
  // the page with undefined, and the page's script keeps the call pending.
  ~BridgeReplier() override {
    if (!pending_ || on_main_thread()) return;
    app_.post([pending = std::shared_ptr<PendingReply>(std::move(pending_))] {});
  }

  void reply(bool success, std::string json_value) override {
    if (!pending_) return;
    std::string text = std::move(json_value);
    text.insert(text.begin(), success ? reply_letter::kFulfil : reply_letter::kReject);
    deliver(std::move(text), &PendingReply::answer);
  }

  void reply_bytes(std::string bytes) override {
    if (pending_) deliver(std::move(bytes), &PendingReply::answer_bytes);
  }

  // A short source is read here and answered whole; a long one is held, and read a piece at a
  // time as the page asks.
  void reply_source(std::shared_ptr<const ByteSource> source) override {
    if (!pending_) return;
    if (!PendingReply::fits_one_message(source->size())) {
      deliver(std::move(source), &PendingReply::answer_source);
      return;
    }
    auto bytes = read_all(*source);
    source.reset();  // closed before the answer travels
    if (bytes)
      reply_bytes(std::move(bytes).value());
    else
      reply(false, json_text(bytes.error().message));
  }

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == pending_->main_thread; }

  // Answers on the main thread: at once when this is it, else posted there.
  template <class Content>
  void deliver(Content content, void (PendingReply::*answer)(Content)) {
    if (on_main_thread()) {
      (std::exchange(pending_, nullptr).get()->*answer)(std::move(content));
      return;
    }
    app_.post([pending = std::shared_ptr<PendingReply>(std::move(pending_)),
               content = std::move(content),
               answer]() mutable { ((*pending).*answer)(std::move(content)); });
  }

  std::unique_ptr<PendingReply> pending_;
  AppHandle app_;
};

// A string of a message as UTF-8, viewed where the engine put it.
struct MessageText {
  GBytesPtr bytes;
  std::string_view view;
};

// The string at `index` of the message array, or none when it is missing, not a string or
// longer than `max_bytes`.
std::optional<MessageText> text_at(JSCValue* message, unsigned index, std::size_t max_bytes) {
  auto item = adopt(jsc_value_object_get_property_at_index(message, index));
  if (!item || !jsc_value_is_string(item.get())) return std::nullopt;
  GBytesPtr bytes(jsc_value_to_string_as_bytes(item.get()));
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  if (size > max_bytes) return std::nullopt;
  const std::string_view view(data ? data : "", size);
  return MessageText{std::move(bytes), view};
}

// The same, copied out.
std::optional<std::string> string_at(JSCValue* message, unsigned index, std::size_t max_bytes) {
  auto text = text_at(message, index, max_bytes);
  if (!text) return std::nullopt;
  return std::string(text->view);
}

// The whole number at `index` of the message array, or none when there is none.
std::optional<std::size_t> whole_number_at(JSCValue* message, unsigned index) {
  auto item = adopt(jsc_value_object_get_property_at_index(message, index));
  if (!item || !jsc_value_is_number(item.get())) return std::nullopt;
  const double n = jsc_value_to_double(item.get());
  if (!(n >= 0 && n <= 9007199254740992.0) || n != std::floor(n)) return std::nullopt;
  return static_cast<std::size_t>(n);
}

unsigned length_of(JSCValue* message) {
  auto length = adopt(jsc_value_object_get_property(message, "length"));
  if (!length || !jsc_value_is_number(length.get())) return 0;
  const double n = jsc_value_to_double(length.get());
  return n > 0 && n < 16 ? static_cast<unsigned>(n) : 0;
}

// The window and address of the page that sent a message; no window once it is gone.
struct Sender {
  WindowPtr window;
  GObjectPtr<WebKitWebView> view;
  std::string page_url;
};

Sender sender_of(BridgeState& state) {
  Sender sender;
  sender.window = state.window.lock();
  sender.view = adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&state.web_view)));
  if (sender.view) {
    if (const char* uri = webkit_web_view_get_uri(sender.view.get())) sender.page_url = uri;
  }
  return sender;
}

const PageOrigin& origin_of(BridgeState& state, const std::string& page_url) {
  if (!state.origin_known || state.origin_url != page_url) {
    state.origin = page_origin(page_url);
    state.origin_url = page_url;
    state.origin_known = true;
  }
  return state.origin;
}

// Whether the page at `page_url`, shown in `window`, may make the call `command`, and if not,
// the text its promise is rejected with.
std::optional<std::string> refuse_page_call(BridgeState& state, const Window& window,
                                            const std::string& page_url, std::string_view command) {
  const BridgeHost& host = *state.host;
  const std::span<const RemoteAccess> entries =
      host.settings ? std::span<const RemoteAccess>(host.settings->remote_access)
                    : std::span<const RemoteAccess>();
  return shell::refuse_page_call(entries, window.label(), page_url, origin_of(state, page_url),
                                 command);
}

void route(const BridgeHost& host, const BridgeState& state, PageCall call) {
  const std::string& name = call.command();
  switch (classify_page_call(name)) {
    case PageCallKind::LoadNotice:
      return call.resolve(nullptr);  // answered before it gets here
    case PageCallKind::PageApi:
      return dispatch_operation(std::move(call), state.last_press);
    case PageCallKind::Plugin:
    case PageCallKind::Command:
      break;
  }
  if (std::string_view(name).starts_with(kPluginPrefix)) {
    // Copied out: a short name's characters move with the call.
    const std::string_view rest = std::string_view(name).substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    std::string plugin(rest.substr(0, bar));
    std::string command(bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1));
    if (!host.plugin_command) return call.reject("plugin " + plugin + " not found");
    return host.plugin_command(plugin, command, std::move(call));
  }
  if (!host.page_command) return call.reject("command " + name + " not found");
  host.page_command(std::move(call));
}

// Refused messages reject the sender's promise with a short text and reach nothing else.
gboolean refuse(WebKitScriptMessageReply* reply, const char* why) {
  webkit_script_message_reply_return_error_message(reply, why);
  return TRUE;
}

// A piece's answer: '' asks for the next one; a refusal ends the call the way a refused call ends,
// its promise rejected with the text.
std::string piece_answer(const std::optional<std::string>& refusal) {
  return refusal ? reply_letter::kReject + nlohmann::json(*refusal).dump() : std::string();
}

gboolean answer_piece(WebKitScriptMessageReply* reply, JSCValue* message,
                      const std::optional<std::string>& refusal) {
  auto value =
      adopt(jsc_value_new_string(jsc_value_get_context(message), piece_answer(refusal).c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
  return TRUE;
}

// A piece of a call's argument text. The first piece carries the command, so the access check
// runs before anything is kept.
gboolean on_piece(BridgeState& state, JSCValue* message, WebKitScriptMessageReply* reply,
                  unsigned length) {
  auto id = string_at(message, 2, kMaxTransferIdBytes);
  auto piece = text_at(message, 3, kMaxMessageTextBytes);
  if (!id || !piece) return refuse(reply, "malformed message");
  if (length == 4) return answer_piece(reply, message, state.transfers.add(*id, piece->view));

  auto command = string_at(message, 5, kMaxCommandBytes);
  if (!command || !valid_utf8(*command)) return refuse(reply, "malformed message");
  const auto access = [&](std::string_view name) -> std::optional<std::string> {
    const Sender sender = sender_of(state);
    if (!sender.window) return "the window is gone";
    return refuse_page_call(state, *sender.window, sender.page_url, name);
  };
  return answer_piece(reply, message,
                      state.transfers.start(*id, *command, whole_number_at(message, 4).value_or(0),
                                            piece->view, access));
}

// A piece of the bytes a call sends apart, after the call. It is answered once it was taken, which
// for an operation that streams is when its worker has written it: until then the page holds the
// next ones back. The message's text stays where the engine put it until it is decoded.
gboolean on_bytes_piece(const std::shared_ptr<BridgeState>& state, JSCValue* message,
                        WebKitScriptMessageReply* reply) {
  auto id = string_at(message, 2, kMaxTransferIdBytes);
  auto piece = text_at(message, 3, kMaxMessageTextBytes);
  if (!id || !piece) return refuse(reply, "malformed message");
  auto pending = std::make_shared<PendingReply>(ReplyPtr(webkit_script_message_reply_ref(reply)),
                                                retain(jsc_value_get_context(message)), state);
  ByteStream::Ack ack = [pending, app = state->host->app](std::optional<std::string> refusal) {
    std::string text = piece_answer(refusal);
    if (std::this_thread::get_id() == pending->main_thread) return pending->answer(std::move(text));
    // When the loop has ended the page is going too.
    (void)app.post(
        [pending, text = std::move(text)]() mutable { pending->answer(std::move(text)); });
  };
  const std::string_view text = piece->view;
  state->transfers.add_bytes(*id, text, std::shared_ptr<GBytes>(std::move(piece->bytes)),
                             std::move(ack));
  return TRUE;
}

// Hands the call the bytes that the page sends after it: an operation that streams gets them as
// they come and is under way at once (unless the page has many such calls unfinished); any other
// call waits for all of them.
void take_bytes_apart(BridgeState& state, const std::string& id, std::size_t count, PageCall call) {
  const AppHandle app = call.app();
  if (classify_page_call(call.command()) == PageCallKind::PageApi && state.transfers.may_stream()) {
    if (auto receiver = streaming_receiver(call, state.last_press, count)) {
      (void)state.transfers.expect_stream(
          id, std::make_shared<ByteStream>(count, std::move(receiver), [app](Task task) {
            return app.spawn(std::move(task));
          }));
      return;
    }
  }
  // The collected bytes live in this bridge's transfers, so the bridge outlives them.
  (void)state.transfers.expect_bytes(
      id, count, [&state, call = std::move(call)](Result<std::string> bytes) mutable {
        if (!bytes) return call.reject(bytes.error().message);
        call.set_bytes(std::move(bytes).value());
        route(*state.host, state, std::move(call));
      });
}

// The next piece of a held text reply, or the piece of a held bytes reply that the message names
// by its index. A bytes piece is read and encoded on a worker, and answered when it is ready: the
// main thread only hands its text to the engine.
gboolean on_more(const std::shared_ptr<BridgeState>& shared, JSCValue* message,
                 WebKitScriptMessageReply* reply, unsigned length) {
  BridgeState& state = *shared;
  auto id = string_at(message, 2, kMaxTransferIdBytes);
  if (!id) return refuse(reply, "malformed message");
  if (length == 3) {
    auto piece = state.replies.next(*id, kMaxMessageTextBytes);
    if (!piece) return refuse(reply, "unknown reply");
    return_text(reply, jsc_value_get_context(message), std::move(*piece));
    return TRUE;
  }
  const auto index = whole_number_at(message, 3);
  if (!index) return refuse(reply, "malformed message");
  auto piece = state.replies.bytes_piece(*id, *index);
  if (!piece) return refuse(reply, "unknown reply");
  auto pending = std::make_unique<PendingReply>(ReplyPtr(webkit_script_message_reply_ref(reply)),
                                                retain(jsc_value_get_context(message)), shared);
  const AppHandle& app = state.host->app;
  app.spawn([pending = std::move(pending), piece = std::move(*piece), id = std::move(*id),
             app]() mutable {
    auto text = piece.source->base64_piece(piece.offset, piece.length);
    piece.source.reset();  // a file whose last piece this was is closed now
    app.post([pending = std::move(pending), id = std::move(id), text = std::move(text)]() mutable {
      pending->answer_piece(id, std::move(text));
    });
  });
  return TRUE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  const std::shared_ptr<BridgeState>& shared = *static_cast<std::shared_ptr<BridgeState>*>(data);
  BridgeState& state = *shared;
  const BridgeHost& host = *state.host;

  if (!message || !jsc_value_is_array(message)) return refuse(reply, "malformed message");
  const unsigned length = length_of(message);
  const auto kind = string_at(message, 0, kMaxKindBytes);
  const auto key = string_at(message, 1, kMaxKeyBytes);
  if (!key || !same_key(*key, host.key)) return refuse(reply, "refused");

  if (kind == "part" && (length == 4 || length == 6))
    return on_piece(state, message, reply, length);
  if (kind == "bytes" && length == 4) return on_bytes_piece(shared, message, reply);
  if (kind == "more" && (length == 3 || length == 4))
    return on_more(shared, message, reply, length);
  if (kind != "call" || length < 4 || length == 6 || length > 7)
    return refuse(reply, "malformed message");

  auto command = string_at(message, 2, kMaxCommandBytes);
  auto args = string_at(message, 3, kMaxMessageTextBytes);
  if (!command || !args || !valid_utf8(*command)) return refuse(reply, "malformed message");
  std::optional<std::string> text_id;
  std::optional<std::string> bytes_id;
  std::optional<std::size_t> byte_count;
  if (length >= 5 && !(text_id = string_at(message, 4, kMaxTransferIdBytes)))
    return refuse(reply, "malformed message");
  if (length == 7 && (!(bytes_id = string_at(message, 5, kMaxTransferIdBytes)) ||
                      !(byte_count = whole_number_at(message, 6))))
    return refuse(reply, "malformed message");
  if (text_id && !(bytes_id && text_id->empty())) {
    auto whole = state.transfers.finish(*text_id, *command, *args);
    if (!whole) return answer_piece(reply, message, whole.error().message);
    args = std::move(whole).value();
  }

  Sender sender = sender_of(state);
  WindowPtr window = std::move(sender.window);
  if (!window) return refuse(reply, "the window is gone");
  std::string page_url = std::move(sender.page_url);
  auto view = std::move(sender.view);

  auto pending = std::make_unique<PendingReply>(ReplyPtr(webkit_script_message_reply_ref(reply)),
                                                retain(jsc_value_get_context(message)), shared);
  const auto refusal = refuse_page_call(state, *window, page_url, *command);
  // A new document learns whether the host takes its calls: where it does not, the page scripts
  // leave links and new windows to the web view instead of handing them to calls that would be
  // refused.
  std::optional<bool> let_in;
  if (classify_page_call(*command) == PageCallKind::LoadNotice)
    let_in = !refuse_page_call(state, *window, page_url, kOpenOperation);
  PageCall call(std::move(*command), std::move(page_url), std::move(*args), std::move(window),
                host.app, std::make_unique<BridgeReplier>(std::move(pending), host.app));
  // A refused call keeps nothing: its bytes, if any, find no transfer to join.
  if (refusal)
    call.reject(*refusal);
  else if (let_in)
    call.resolve(*let_in);
  else if (bytes_id)
    take_bytes_apart(state, *bytes_id, *byte_count, std::move(call));
  else
    route(host, state, std::move(call));
  return TRUE;
}

// A new document starts afresh: pieces of a transfer that the old one never finished go, and so
// do replies it never took. Global shortcuts, event listeners and the programs it started belong
// to the document that made them, and go with it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  BridgeState& state = **static_cast<std::shared_ptr<BridgeState>*>(data);
  state.transfers.clear();
  state.replies.clear();
  ++state.document;
  if (const WindowPtr window = state.window.lock())
    page_went_away(state.host->app.backend(), window->label(), PageEnd::NewDocument);
}

// A document whose web process ended is gone, though the next one commits only after the new
// process has loaded it: its listeners and unfinished transfers go now, so nothing queues for it
// meanwhile and no file it was writing stays half done.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  BridgeState& state = **static_cast<std::shared_ptr<BridgeState>*>(data);
  state.transfers.clear();
  state.replies.clear();  // closes the files it was reading
  if (const WindowPtr window = state.window.lock())
    page_went_away(state.host->app.backend(), window->label(), PageEnd::WebProcessEnded);
}

// A new window for a web address that no listener in the page took: a link a script made and
// clicked without placing it in the document, a new-window link or window.open of a page whose
// calls the host refuses (its scripts leave those to the web view), a frame's link. The program
// makes windows only for what a page fills itself (blank, blob, data; see opens_program_window),
// and the click would do nothing: the system's browser opens the address instead, as a browser
// opens a new window. Only on the user's own click or key, and only for an address that may be
// opened. `link` tells a link's new window from window.open's, whose address a page the host
// lets in has already sent out itself. True when it was opened outside.
bool open_new_window_outside(BridgeState& state, WebKitNavigationAction* action, bool link) {
  if (!action || !webkit_navigation_action_is_user_gesture(action)) return false;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !may_open(uri)) return false;
  if (!link) {
    const Sender sender = sender_of(state);
    if (!sender.window || !refuse_page_call(state, *sender.window, sender.page_url, kOpenOperation))
      return false;
  }
  if (auto opened = open_with_system(uri); !opened) g_warning("%s", opened.error().message.c_str());
  return true;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const bool link = action && webkit_navigation_action_get_navigation_type(action) ==
                                  WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (!open_new_window_outside(**static_cast<std::shared_ptr<BridgeState>*>(data), action, link))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open asks for its window without a policy decision. Makes no window: a window the
// program makes is the window's own handler's.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  (void)open_new_window_outside(**static_cast<std::shared_ptr<BridgeState>*>(data), action, false);
  return nullptr;
}

// The window closes: what its page was sending goes at once, not when the engine lets the view go.
void on_view_destroyed(GtkWidget*, gpointer data) {
  (*static_cast<std::shared_ptr<BridgeState>*>(data))->transfers.clear();
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->type == GDK_BUTTON_PRESS)
    (*static_cast<std::shared_ptr<BridgeState>*>(data))->last_press = {event->button, event->time};
  return FALSE;
}

void release_state(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<BridgeState>*>(data);
}

std::string page_script(const std::string& key, const std::string& label) {
  return std::string(::orsel::shell::gtk::embedded::bridge_script) + "(" +
         nlohmann::json(key).dump() + ", " + nlohmann::json(kHandlerName).dump() + ", " +
         nlohmann::json(label).dump() + ");";
}

}  // namespace

// Compares without an early exit, so that the time taken tells nothing about the key.
bool same_key(std::string_view given, std::string_view expected) {
  if (expected.empty()) return false;
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto g = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

void attach_bridge(WebKitUserContentManager* manager, WebKitWebView* web_view,
                   std::shared_ptr<const BridgeHost> host, std::weak_ptr<Window> window) {
  if (!manager || !web_view || !host) return;
  const WindowPtr shown_in = window.lock();
  const std::string label = shown_in ? shown_in->label() : std::string();
  auto state = std::make_shared<BridgeState>(host, std::move(window), web_view);

  const std::string source = page_script(host->key, label);
  std::unique_ptr<WebKitUserScript, void (*)(WebKitUserScript*)> script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      webkit_user_script_unref);
  webkit_user_content_manager_add_script(manager, script.get());

  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                              nullptr)) {
    g_warning("the page bridge could not register its message handler");
    return;
  }
  const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message),
                        new std::shared_ptr<BridgeState>(state), release_state, GConnectFlags{});
  g_signal_connect_data(web_view, "load-changed", G_CALLBACK(on_load_changed),
                        new std::shared_ptr<BridgeState>(state), release_state, GConnectFlags{});
  g_signal_connect_data(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        new std::shared_ptr<BridgeState>(state), release_state, GConnectFlags{});
  g_signal_connect_data(web_view, "destroy", G_CALLBACK(on_view_destroyed),
                        new std::shared_ptr<BridgeState>(state), release_state, GConnectFlags{});
  g_signal_connect_data(web_view, "button-press-event", G_CALLBACK(on_button_press),
                        new std::shared_ptr<BridgeState>(state), release_state, GConnectFlags{});
  g_signal_connect_data(web_view, "decide-policy", G_CALLBACK(on_decide_policy),
                        new std::shared_ptr<BridgeState>(state), release_state, GConnectFlags{});
  g_signal_connect_data(web_view, "create", G_CALLBACK(on_create),
                        new std::shared_ptr<BridgeState>(state), release_state, GConnectFlags{});
}

}  // namespace shell::gtk
