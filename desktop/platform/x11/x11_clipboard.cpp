#include "desktop/platform/x11/x11_clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/platform/x11/x11_clipboard_atoms.hpp"
#include "desktop/platform/x11/x11_selection_owner.hpp"
#include "desktop/platform/x11/x11_selection_reader.hpp"

namespace larkspire::desktop::x11 {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReconnectPause = 1s;
// Commands that need only our own server round trips.
constexpr auto kQuickAnswer = 1s;
constexpr std::size_t kTargetsCap = 64 * 1024;

template <class T>
std::optional<T> waitFor(std::future<T>& f, Clock::time_point until) {
  if (f.wait_until(until) != std::future_status::ready) return std::nullopt;
  try {
    return f.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the thread ended before it answered
  }
}

using ReadPromise = std::promise<std::optional<std::vector<std::uint8_t>>>;

// One read: the offered targets of its type in our order, tried one after the other.
struct Attempt {
  std::vector<xcb_atom_t> targets;
  std::size_t next = 0;
  std::size_t cap;
  Clock::time_point deadline;
  ClipboardType type;
  std::shared_ptr<ReadPromise> done;
};

}  // namespace

struct X11ClipboardStore::Loop {
  explicit Loop(std::string d) : display(std::move(d)), wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Loop() {
    if (wake >= 0) close(wake);
  }

  // Any thread.
  void post(std::function<void()> f) {
    {
      std::lock_guard lk(m);
      commands.push_back(std::move(f));
    }
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  void stop() {
    {
      std::lock_guard lk(m);
      stopping = true;
    }
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // The clipboard thread only, from here on.
  void run();
  bool ensureConnected();
  void disconnect();
  void drainEvents();
  void handle(xcb_generic_event_t* ev);
  void sync();
  void expire();
  std::set<ClipboardType> typesOf(const std::vector<xcb_atom_t>& targets) const;
  void startOffered(Clock::time_point deadline, std::shared_ptr<std::promise<std::set<ClipboardType>>> p);
  void startRead(ClipboardType type, std::size_t cap, Clock::time_point deadline, std::shared_ptr<ReadPromise> p);
  void tryNextTarget(std::shared_ptr<Attempt> a);
  void startWrite(ClipboardType type, std::vector<std::uint8_t> bytes, std::shared_ptr<std::promise<bool>> p);
  void completeWrite(xcb_timestamp_t time);

  const std::string display;
  const int wake;
  std::thread thread;
  std::atomic<std::int64_t> changes{0};

  std::mutex m;
  std::deque<std::function<void()>> commands;
  bool stopping = false;

  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  ClipboardAtoms atoms{};
  std::uint8_t xfixesEvent = 0;
  bool xfixes = false;
  std::optional<SelectionOwner> owner;
  std::optional<SelectionReader> reader;
  std::vector<xcb_atom_t> lastTargets;
  Clock::time_point lastAttempt{};
  bool attempted = false;
  struct PendingWrite {
    ClipboardType type;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::shared_ptr<std::promise<bool>> done;
  };
  std::optional<PendingWrite> pendingWrite;
};

bool X11ClipboardStore::Loop::ensureConnected() {
  if (c) return true;
  auto now = Clock::now();
  if (attempted && now - lastAttempt < kReconnectPause) return false;
  attempted = true;
  lastAttempt = now;
  int screenNumber = 0;
  c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    c = nullptr;
    return false;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  auto a = ClipboardAtoms::intern(c);
  if (!it.rem || !a) {
    xcb_disconnect(c);
    c = nullptr;
    return false;
  }
  atoms = *a;
  window = xcb_generate_id(c);
  std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, 0, window, it.data->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                    XCB_CW_EVENT_MASK, &events);
  xfixes = false;
  if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
    auto* v = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr);
    if (v) {
      xfixes = true;
      xfixesEvent = ext->first_event;
      // A new owner is new content. An owner that leaves (xclip -l 1 right after it
      // served us) takes nothing back from what was read, so that is not counted.
      xcb_xfixes_select_selection_input(c, window, atoms.clipboard,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    }
    std::free(v);
  }
  xcb_flush(c);
  owner.emplace(c, window, atoms);
  reader.emplace(c, window, atoms);
  lastTargets.clear();
  // A new server, or the same one after a break: what it holds is news to us.
  changes.fetch_add(1);
  return true;
}

void X11ClipboardStore::Loop::disconnect() {
  if (!c) return;
  if (reader) {
    // Give up whatever was under way: its callback answers its caller with nothing.
    reader->expire(Clock::time_point::max());
  }
  if (pendingWrite) {
    pendingWrite->done->set_value(false);
    pendingWrite.reset();
  }
  reader.reset();
  owner.reset();
  xcb_disconnect(c);
  c = nullptr;
  changes.fetch_add(1);
}

void X11ClipboardStore::Loop::sync() {
  // Every event the server sent before this reply is in xcb's queue afterwards.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  drainEvents();
}

void X11ClipboardStore::Loop::drainEvents() {
  while (c) {
    xcb_generic_event_t* ev = xcb_poll_for_event(c);
    if (!ev) break;
    handle(ev);
    std::free(ev);
  }
}

void X11ClipboardStore::Loop::handle(xcb_generic_event_t* ev) {
  const std::uint8_t type = ev->response_type & 0x7f;
  if (type == 0) {
    owner->onError(*reinterpret_cast<xcb_generic_error_t*>(ev));
    return;
  }
  switch (type) {
    case XCB_SELECTION_REQUEST:
      owner->onRequest(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
      return;
    case XCB_SELECTION_CLEAR: {
      auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
      if (e->selection == atoms.clipboard && owner->owned()) {
        owner->lose();
        if (!xfixes) changes.fetch_add(1);
      }
      return;
    }
    case XCB_SELECTION_NOTIFY:
      reader->onSelectionNotify(*reinterpret_cast<xcb_selection_notify_event_t*>(ev));
      return;
    case XCB_PROPERTY_NOTIFY: {
      auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      if (e->window == window && e->atom == atoms.stamp) {
        if (e->state == XCB_PROPERTY_NEW_VALUE && pendingWrite) completeWrite(e->time);
        return;
      }
      if (!reader->onPropertyNotify(*e)) owner->onPropertyNotify(*e, Clock::now());
      return;
    }
    default:
      break;
  }
  if (xfixes && type == xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
    auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
    // Our own taking of the selection is counted by the write itself.
    if (e->selection == atoms.clipboard && e->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
        e->owner != window)
      changes.fetch_add(1);
  }
}

void X11ClipboardStore::Loop::expire() {
  auto now = Clock::now();
  if (reader) reader->expire(now);
  if (owner) owner->expire(now);
}

std::set<ClipboardType> X11ClipboardStore::Loop::typesOf(const std::vector<xcb_atom_t>& targets) const {
  std::set<ClipboardType> out;
  for (xcb_atom_t t : targets) {
    if (t == atoms.utf8String || t == atoms.textPlainUtf8 || t == atoms.string) out.insert(ClipboardType::text);
    else if (t == atoms.imagePng) out.insert(ClipboardType::png);
    else if (t == atoms.imageTiff) out.insert(ClipboardType::tiff);
  }
  return out;
}

void X11ClipboardStore::Loop::startOffered(Clock::time_point deadline,
                                           std::shared_ptr<std::promise<std::set<ClipboardType>>> p) {
  lastTargets.clear();
  if (!ensureConnected()) return p->set_value({});
  sync();
  if (!c) return p->set_value({});
  if (const auto& o = owner->owned()) return p->set_value({o->type});
  auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms.clipboard), nullptr);
  bool nobody = !r || r->owner == XCB_WINDOW_NONE;
  std::free(r);
  if (nobody) return p->set_value({});
  reader->start(atoms.targets, kTargetsCap, deadline, [this, p](std::optional<PropertyValue> v) {
    if (v && v->format == 32) {
      lastTargets.resize(v->bytes.size() / 4);
      std::memcpy(lastTargets.data(), v->bytes.data(), lastTargets.size() * 4);
    }
    p->set_value(typesOf(lastTargets));
  });
}

void X11ClipboardStore::Loop::startRead(ClipboardType type, std::size_t cap, Clock::time_point deadline,
                                        std::shared_ptr<ReadPromise> p) {
  if (!c) return p->set_value(std::nullopt);
  if (const auto& o = owner->owned()) {
    // Our own content, from memory: converting to ourselves would wait on this thread.
    if (o->type != type) return p->set_value(std::nullopt);
    const auto& b = *o->bytes;
    return p->set_value(std::vector<std::uint8_t>(b.begin(), b.begin() + std::min(b.size(), cap + 1)));
  }
  std::vector<xcb_atom_t> wanted;
  if (type == ClipboardType::text) wanted = {atoms.utf8String, atoms.textPlainUtf8, atoms.string};
  else if (type == ClipboardType::png) wanted = {atoms.imagePng};
  else wanted = {atoms.imageTiff};
  std::erase_if(wanted, [&](xcb_atom_t t) { return std::find(lastTargets.begin(), lastTargets.end(), t) == lastTargets.end(); });

  auto attempt = std::make_shared<Attempt>(Attempt{std::move(wanted), 0, cap, deadline, type, std::move(p)});
  tryNextTarget(std::move(attempt));
}

void X11ClipboardStore::Loop::tryNextTarget(std::shared_ptr<Attempt> a) {
  if (a->next == a->targets.size() || !reader) return a->done->set_value(std::nullopt);
  xcb_atom_t target = a->targets[a->next++];
  reader->start(target, a->cap, a->deadline, [this, a](std::optional<PropertyValue> v) {
    // Refused or unreadable: the next target may still serve.
    if (!v || v->format != 8) return tryNextTarget(a);
    std::vector<std::uint8_t> bytes = std::move(v->bytes);
    if (a->type == ClipboardType::text && v->type == atoms.string) {
      bytes = latin1ToUtf8(bytes);
      if (bytes.size() > a->cap + 1) bytes.resize(a->cap + 1);
    }
    a->done->set_value(std::move(bytes));
  });
}

void X11ClipboardStore::Loop::startWrite(ClipboardType type, std::vector<std::uint8_t> bytes,
                                         std::shared_ptr<std::promise<bool>> p) {
  if (!ensureConnected()) return p->set_value(false);
  if (pendingWrite) pendingWrite->done->set_value(false);
  pendingWrite = PendingWrite{type, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), std::move(p)};
  // An empty append changes nothing but tells us the server's time, which the
  // ownership must carry (a request with CurrentTime could be reordered by the server).
  xcb_change_property(c, XCB_PROP_MODE_APPEND, window, atoms.stamp, atoms.integer, 8, 0, nullptr);
  xcb_flush(c);
}

void X11ClipboardStore::Loop::completeWrite(xcb_timestamp_t time) {
  PendingWrite w = std::move(*pendingWrite);
  pendingWrite.reset();
  xcb_set_selection_owner(c, window, atoms.clipboard, time);
  auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms.clipboard), nullptr);
  bool ours = r && r->owner == window;
  std::free(r);
  if (ours) {
    owner->own(OwnedContent{w.type, std::move(w.bytes), time});
    changes.fetch_add(1);
  }
  w.done->set_value(ours);
}

void X11ClipboardStore::Loop::run() {
  for (;;) {
    std::deque<std::function<void()>> todo;
    {
      std::lock_guard lk(m);
      if (stopping) break;
      todo.swap(commands);
    }
    for (auto& f : todo) f();
    expire();
    drainEvents();
    if (c && xcb_connection_has_error(c)) disconnect();

    int timeout = -1;
    std::optional<Clock::time_point> next;
    if (reader) next = reader->nextExpiry();
    if (owner)
      if (auto o = owner->nextExpiry(); o && (!next || *o < *next)) next = o;
    if (next) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = int(std::clamp<long long>(ms, 0, 60'000));
    }
    pollfd fds[2] = {{wake, POLLIN, 0}, {c ? xcb_get_file_descriptor(c) : -1, POLLIN, 0}};
    ::poll(fds, c ? 2 : 1, timeout);
    std::uint64_t drained;
    (void)!::read(wake, &drained, sizeof drained);
  }
  disconnect();
}

X11ClipboardStore::X11ClipboardStore(std::string display) : loop_(std::make_shared<Loop>(std::move(display))) {
  loop_->thread = std::thread([loop = loop_] {
    pthread_setname_np(pthread_self(), "lk-clipboard");
    loop->run();
  });
}

X11ClipboardStore::~X11ClipboardStore() {
  loop_->stop();
  if (loop_->thread.joinable()) loop_->thread.join();
}

std::int64_t X11ClipboardStore::changeCount() {
  auto p = std::make_shared<std::promise<std::int64_t>>();
  auto f = p->get_future();
  loop_->post([loop = loop_.get(), p] {
    if (loop->ensureConnected()) loop->sync();
    p->set_value(loop->changes.load());
  });
  if (auto v = waitFor(f, Clock::now() + kQuickAnswer)) return *v;
  return loop_->changes.load();
}

std::set<ClipboardType> X11ClipboardStore::offered(Deadline deadline) {
  auto p = std::make_shared<std::promise<std::set<ClipboardType>>>();
  auto f = p->get_future();
  loop_->post([loop = loop_.get(), p, deadline] { loop->startOffered(deadline, p); });
  return waitFor(f, deadline + 100ms).value_or(std::set<ClipboardType>{});
}

std::optional<std::vector<std::uint8_t>> X11ClipboardStore::read(ClipboardType type, std::size_t cap,
                                                                 Deadline deadline) {
  auto p = std::make_shared<ReadPromise>();
  auto f = p->get_future();
  loop_->post([loop = loop_.get(), p, type, cap, deadline] { loop->startRead(type, cap, deadline, p); });
  return waitFor(f, deadline + 100ms).value_or(std::nullopt);
}

bool X11ClipboardStore::write(ClipboardType type, std::vector<std::uint8_t> bytes) {
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  loop_->post([loop = loop_.get(), p, type, b = std::move(bytes)]() mutable { loop->startWrite(type, std::move(b), p); });
  return waitFor(f, Clock::now() + kQuickAnswer).value_or(false);
}

}  // namespace larkspire::desktop::x11
