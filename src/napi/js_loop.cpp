#include "napi/js_loop.h"

#include <dlfcn.h>

#include <thread>
#include <utility>
#include <vector>

#include <uv.h>

#include "napi/module_env.h"
#include "runtime/descriptor_host.h"

namespace tessark::napi {
namespace {

// The few libuv functions the loop needs, taken from the host process like Node-API itself: the
// library never links libuv.
struct Uv {
  decltype(&uv_default_loop) default_loop = nullptr;
  decltype(&uv_poll_init) poll_init = nullptr;
  decltype(&uv_poll_start) poll_start = nullptr;
  decltype(&uv_poll_stop) poll_stop = nullptr;
  decltype(&uv_close) close = nullptr;
  decltype(&uv_unref) unref = nullptr;

  bool complete() const { return default_loop && poll_init && poll_start && poll_stop && close && unref; }
};

template <class F>
void look_up(F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

const Uv& uv() {
  static const Uv table = [] {
    Uv t;
    look_up(t.default_loop, "uv_default_loop");
    look_up(t.poll_init, "uv_poll_init");
    look_up(t.poll_start, "uv_poll_start");
    look_up(t.poll_stop, "uv_poll_stop");
    look_up(t.close, "uv_close");
    look_up(t.unref, "uv_unref");
    return t;
  }();
  return table;
}

constexpr char kResourceName[] = "tessark.loop";

// One drive of the loop on this thread. Settling a promise needs a handle scope and, outside a
// JavaScript call, a callback scope (whose end runs the microtasks); they are opened only by the
// first settlement of the drive.
struct DriveScope {
  napi_env env;
  napi_ref resource;             // null inside a JavaScript call: its scopes are there already
  napi_async_context async;
  bool opened = false;
  napi_handle_scope handles = nullptr;
  napi_callback_scope callback = nullptr;
};

thread_local DriveScope* t_drive = nullptr;

}  // namespace

// The runtime's descriptors that libuv watches itself, each with a poll handle of its own: a
// readiness then costs no look at the runtime's reactor (its wait, and its re-arm afterwards).
class JsLoop::Host final : public DescriptorHost {
 public:
  Host(asio::execution_context& ctx, JsLoop& loop)
      : DescriptorHost(ctx), loop_(loop), owner_(std::this_thread::get_id()) {}

  void* watch(int fd, void (*ready)(void*), void* arg) override {
    if (std::this_thread::get_id() != owner_ || loop_.attached_ == nullptr || detached_) return nullptr;
    const Uv& u = uv();
    auto* w = new Watch{this, ready, arg};
    w->poll.data = w;
    if (u.poll_init(u.default_loop(), &w->poll, fd) != 0) {
      delete w;
      return nullptr;
    }
    // The loop's requests hold the process open through their promises, not through the handle.
    u.unref(handle(w));
    if (u.poll_start(&w->poll, UV_READABLE, &Host::on_readable) != 0) {
      w->holds = 1;  // no token was handed out
      stop(w);
      return nullptr;
    }
    live_.push_back(w);
    return w;
  }

  void unwatch(void* token) override {
    // Nothing of libuv may be touched off its thread; a set this host watches ends on it (its
    // multi's thread), and anything else is left as it is rather than touched unsafely.
    if (std::this_thread::get_id() != owner_) return;
    auto* w = static_cast<Watch*>(token);
    std::erase(live_, w);
    stop(w);
    release(w);
  }

  // The environment is ending: nothing is called back from here on, and nothing more is watched.
  void detach() {
    detached_ = true;
    for (Watch* w : live_) stop(w);
    live_.clear();
  }

 private:
  // Freed when both the token's holder and libuv are done with it.
  struct Watch {
    Host* host;
    void (*ready)(void*);
    void* arg;
    uv_poll_t poll{};
    int holds = 2;
    bool stopped = false;
  };

  static uv_handle_t* handle(Watch* w) { return reinterpret_cast<uv_handle_t*>(&w->poll); }
  static void release(Watch* w) {
    if (--w->holds == 0) delete w;
  }
  static void stop(Watch* w) {
    if (std::exchange(w->stopped, true)) return;
    uv().poll_stop(&w->poll);
    uv().close(handle(w), [](uv_handle_t* h) { release(static_cast<Watch*>(h->data)); });
  }
  static void on_readable(uv_poll_t* handle, int, int);

  JsLoop& loop_;
  const std::thread::id owner_;
  bool detached_ = false;
  std::vector<Watch*> live_;
};

struct JsLoop::Attachment {
  JsLoop* loop = nullptr;
  napi_env env = nullptr;
  uv_poll_t poll{};
  napi_ref resource = nullptr;
  napi_async_context async = nullptr;
  napi_async_cleanup_hook_handle cleanup = nullptr;

  static void on_ready(uv_poll_t* handle, int, int) {
    auto* self = static_cast<Attachment*>(handle->data);
    self->loop->drive(self->env, false, true, nullptr, nullptr);
  }

  // The environment is ending: nothing of the loop runs again, and its requests stay unsettled
  // as a pool request's would (nobody is left to see them).
  static void on_cleanup(napi_async_cleanup_hook_handle, void* arg) {
    auto* self = static_cast<Attachment*>(arg);
    self->loop->attached_ = nullptr;
    self->loop->loop_.stop();
    self->loop->host_->detach();
    if (self->async) napi_async_destroy(self->env, self->async);
    if (self->resource) napi_delete_reference(self->env, self->resource);
    uv().poll_stop(&self->poll);
    uv().close(reinterpret_cast<uv_handle_t*>(&self->poll), &Attachment::on_closed);
  }

  static void on_closed(uv_handle_t* handle) {
    auto* self = static_cast<Attachment*>(handle->data);
    napi_remove_async_cleanup_hook(self->cleanup);
    delete self;
  }
};

void JsLoop::Host::on_readable(uv_poll_t* handle, int, int) {
  auto* w = static_cast<Watch*>(handle->data);
  JsLoop& loop = w->host->loop_;
  if (w->stopped || loop.attached_ == nullptr) return;
  loop.drive(loop.attached_->env, false, false, w->ready, w->arg);
}

JsLoop::JsLoop() {
  host_ = new Host(loop_.runtime().context(), *this);
  asio::add_service<DescriptorHost>(loop_.runtime().context(), host_);
}

JsLoop* JsLoop::of(napi_env env) {
  ModuleEnv* module = ModuleEnv::of(env);
  if (module == nullptr) return nullptr;
  JsLoop*& slot = module->js_loop();
  if (slot != nullptr) return slot->attached_ ? slot : nullptr;
  if (module->js_loop_tried()) return nullptr;
  module->set_js_loop_tried();

  const Uv& u = uv();
  if (!u.complete()) return nullptr;
  uv_loop_s* host = nullptr;
  if (napi_get_uv_event_loop(env, &host) != napi_ok || host == nullptr || host != u.default_loop()) return nullptr;

  // The main thread's environment ends only with the process, and the engine's queues may still
  // name the loop's runtime then: it is never destroyed.
  static JsLoop* main_loop = nullptr;
  if (main_loop == nullptr) {
    try {
      main_loop = new JsLoop();
    } catch (...) {
      return nullptr;
    }
  }
  if (main_loop->attached_ != nullptr || main_loop->loop_.stopped()) return nullptr;

  auto attachment = std::make_unique<Attachment>();
  attachment->loop = main_loop;
  attachment->env = env;
  attachment->poll.data = attachment.get();
  napi_value resource = nullptr;
  napi_value name = nullptr;
  if (napi_create_object(env, &resource) != napi_ok ||
      napi_create_string_utf8(env, kResourceName, sizeof(kResourceName) - 1, &name) != napi_ok ||
      napi_create_reference(env, resource, 1, &attachment->resource) != napi_ok)
    return nullptr;
  if (napi_async_init(env, resource, name, &attachment->async) != napi_ok) {
    napi_delete_reference(env, attachment->resource);
    return nullptr;
  }
  if (u.poll_init(host, &attachment->poll, main_loop->loop_.descriptor()) != 0) {
    napi_async_destroy(env, attachment->async);
    napi_delete_reference(env, attachment->resource);
    return nullptr;
  }
  // From here on the handle is the loop's and is closed only through uv_close.
  Attachment* att = attachment.release();
  // The loop's requests hold the process open through their promises, not through the handle.
  u.unref(reinterpret_cast<uv_handle_t*>(&att->poll));
  if (u.poll_start(&att->poll, UV_READABLE, &Attachment::on_ready) != 0 ||
      napi_add_async_cleanup_hook(env, &Attachment::on_cleanup, att, &att->cleanup) != napi_ok) {
    napi_async_destroy(env, att->async);
    napi_delete_reference(env, att->resource);
    att->async = nullptr;
    att->resource = nullptr;
    att->cleanup = nullptr;
    u.close(reinterpret_cast<uv_handle_t*>(&att->poll), [](uv_handle_t* h) { delete static_cast<Attachment*>(h->data); });
    return nullptr;
  }
  main_loop->attached_ = att;
  slot = main_loop;
  return main_loop;
}

bool JsLoop::accepts() const {
  if (attached_ == nullptr) return false;
  const uint32_t running = in_flight_.load(std::memory_order_relaxed);
  if (running >= kShare) return false;
  return running == 0 || std::chrono::steady_clock::now() - last_driven_ < kBusyAfter;
}

void JsLoop::drive(napi_env env, bool in_call, bool readable, void (*start)(void*), void* arg) {
  if (driving_ || attached_ == nullptr) {
    if (start) start(arg);
    return;
  }
  DriveScope scope{env, in_call ? nullptr : attached_->resource, attached_->async};
  // Undone however the round ends. The loop is free again before the callback scope closes: the
  // microtasks it runs may start requests, which get a round of their own.
  struct Restore {
    JsLoop& loop;
    DriveScope& scope;
    DriveScope* outer;
    ~Restore() {
      t_drive = outer;
      loop.driving_ = false;
      loop.last_driven_ = std::chrono::steady_clock::now();
      if (scope.callback) napi_close_callback_scope(scope.env, scope.callback);
      if (scope.handles) napi_close_handle_scope(scope.env, scope.handles);
    }
  } restore{*this, scope, std::exchange(t_drive, &scope)};
  driving_ = true;
  loop_.drive(readable, [&] {
    if (start) start(arg);
  });
  if (!scope.callback) return;
  // An exception a settlement left behind is the process's, as it would be from any callback.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value error = nullptr;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
  }
}

bool JsLoop::settles_here(napi_env env) {
  DriveScope* d = t_drive;
  if (d == nullptr || d->env != env) return false;
  if (d->opened || d->resource == nullptr) {
    d->opened = true;
    return true;
  }
  if (napi_open_handle_scope(env, &d->handles) != napi_ok) return false;
  napi_value resource = nullptr;
  if (napi_get_reference_value(env, d->resource, &resource) != napi_ok || resource == nullptr ||
      napi_open_callback_scope(env, resource, d->async, &d->callback) != napi_ok) {
    napi_close_handle_scope(env, d->handles);
    d->handles = nullptr;
    d->callback = nullptr;
    return false;
  }
  d->opened = true;
  return true;
}

}  // namespace tessark::napi
