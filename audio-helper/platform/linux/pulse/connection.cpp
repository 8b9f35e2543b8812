/*
 * Runs the connection to the sound server on a threaded main loop that starts with the object,
 * with a new context for each connect attempt. Library callbacks run on the loop thread under its
 * lock, turn info structs into records and post them to the queue in arrival order. Each attempt
 * carries a number in `attempt_`. The timeout and the failed-state callback both end an attempt
 * through `endAttempt` on the queue, which ignores stale numbers, drops the context, reports
 * `Lost` and schedules one retry. After READY, six reads count `pendingLists_` down to `Synced`,
 * which also stops the timeout from ending that attempt.
 */
#include "audio-helper/platform/linux/pulse/connection.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <utility>

#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/platform/linux/pulse/info_records.h"
#include "audio-helper/platform/linux/pulse/text.h"

namespace platform::linux_os::pulse {

namespace {

// Must equal the number of requests in `requestLists` that reach `listDone`; otherwise `Synced` is
// posted early or never.
constexpr int kListCount = 6;  // the server info and five object lists

// A running main loop, or null when it cannot run.
pa_threaded_mainloop* startedLoop() {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (loop) pa_threaded_mainloop_set_name(loop, "pulse-mainloop");
  // A loop that fails to start is freed here, so `open` sees null and returns null.
  if (loop && pa_threaded_mainloop_start(loop) < 0) {
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }
  return loop;
}

}  // namespace

// The library's callbacks, one per kind of info, shared by every list and
// single-object request.
struct Connection::Private {
  template <class Info>
  static void listed(pa_context*, const Info* info, int eol, void* self) {
    auto* c = static_cast<Connection*>(self);
    c->lock_.assertHeld();
    if (info) c->post(recordOf(*info));
    if (eol) c->listDone();
  }
  template <class Info>
  static void fetched(pa_context*, const Info* info, int, void* self) {
    if (info) static_cast<Connection*>(self)->post(recordOf(*info));
  }
  static void server(pa_context*, const pa_server_info* info, void* self) {
    auto* c = static_cast<Connection*>(self);
    if (info) c->post(recordOf(*info));
  }
  // The server info arrives in one callback with no end marker, so this call counts as a whole
  // list by itself.
  static void serverListed(pa_context* context, const pa_server_info* info, void* self) {
    server(context, info, self);
    auto* c = static_cast<Connection*>(self);
    c->lock_.assertHeld();
    c->listDone();
  }
};

std::shared_ptr<Connection> Connection::open(dispatch::QueuePtr queue, EventHandler handler,
                                             Note note) {
  // The constructor is private, so `make_shared` cannot reach it. The object must be owned before
  // `connect`, because `weak_from_this` is empty otherwise and the timeout would never act.
  std::shared_ptr<Connection> connection(
      new Connection(std::move(queue), std::move(handler), std::move(note)));
  if (!connection->loop_) connection.reset();
  if (connection) connection->connect();
  return connection;
}

Connection::Connection(dispatch::QueuePtr queue, EventHandler handler, Note note)
    : queue_(std::move(queue)),
      handler_(std::move(handler)),
      note_(std::move(note)),
      loop_(startedLoop()) {}

Connection::~Connection() {
  if (loop_) {
    {
      // `closing_` is set under the lock so that a failure the loop thread sees while stopping
      // posts no `endAttempt`. The lock is released before `stop`, which waits for the loop
      // thread.
      MainLoopGuard guard(lock_);
      closing_ = true;
      dropContext();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

void Connection::dropContext() {
  if (context_) {
    // The callbacks are cleared before disconnecting, so the dropped context's TERMINATED state
    // never reaches `onState` and cannot end the next attempt.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
}

void Connection::post(ServerEvent event) {
  // Held weakly, so events still queued when the connection is destroyed are dropped, not
  // delivered to a dead handler.
  queue_->async([weak = weak_from_this(), event = std::move(event)] {
    if (auto self = weak.lock()) self->handler_(event);
  });
}

void Connection::note(std::string key, std::string line) {
  // Captures a copy of `note_`, not `this`, so the line can run even after the connection is gone.
  if (note_)
    queue_->async(
        [note = note_, key = std::move(key), line = std::move(line)] { note(key, line); });
}

void Connection::listDone() {
  // `heard_` marks that a server was read in full, so the end of this attempt is noted later.
  if (--pendingLists_ == 0) {
    synced_ = true;
    heard_ = true;
    post(Synced{});
  }
}

void Connection::connect() {
  std::uint64_t attempt = 0;
  {
    MainLoopGuard guard(lock_);
    // Lets go of any earlier context and clears `synced_`, so the new timeout covers this attempt.
    dropContext();
    synced_ = false;
    // Raising the number makes pending timeouts and failure tasks of older attempts return early
    // in `endAttempt`.
    ++attempt_;
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "ostrel-audio-helper");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_),
                                            "ostrel-audio-helper", properties);
    pa_proplist_free(properties);
    if (context_) {
      pa_context_set_state_callback(context_, &Connection::onState, this);
      pa_context_set_subscribe_callback(context_, &Connection::onSubscription, this);
      // A refused connect reports itself through the state callback.
      [[maybe_unused]] int ignored =
          pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    }
    attempt = attempt_;
  }
  // Fires 3 s after every attempt. It ends the attempt only if the attempt is still current and
  // unsynced; an attempt that synced in 1 s is left running.
  queue_->asyncAfter(kConnectTimeout, [weak = weak_from_this(), attempt] {
    if (auto self = weak.lock())
      self->endAttempt(attempt, true, "the sound server did not answer in time");
  });
}

void Connection::endAttempt(std::uint64_t attempt, bool onlyIfStalled, std::string reason) {
  ASSERT_ON_QUEUE(queue_);
  // A timeout is always noted. A failure is noted only if `heard_` was set, so repeated refusals
  // while no server runs stay silent.
  bool told = onlyIfStalled;
  {
    MainLoopGuard guard(lock_);
    if (closing_ || attempt != attempt_ || (onlyIfStalled && synced_)) return;
    dropContext();
    told = std::exchange(heard_, false) || told;
  }
  // A server that hung, or the end of one that was read in full, is worth
  // a line; the refusals while there is no server are not (the engine and
  // the tap say that there is none).
  if (told) note("pulse-connection", "sound server connection ended: " + reason);
  // Called directly because this runs on the queue already; `Lost` is reported even when the note
  // is withheld.
  handler_(Lost{std::move(reason)});
  scheduleRetry();
}

void Connection::scheduleRetry() {
  ASSERT_ON_QUEUE(queue_);
  // Only one retry is pending at a time. `retrying_` is touched only on the queue, so it needs no
  // lock.
  if (retrying_) return;
  retrying_ = true;
  queue_->asyncAfter(kRetryInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->retrying_ = false;
      self->connect();
    }
  });
}

void Connection::onState(pa_context* context, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->lock_.assertHeld();
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      auto mask =
          pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                 PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                 PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
      // The subscription's result is not awaited; only the reference to the operation is dropped.
      if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr))
        pa_operation_unref(op);
      c->requestLists();
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // The failed context is let go on the queue, after everything it
      // posted (the library keeps it alive through this callback).
      if (!c->closing_)
        c->queue_->async([weak = c->weak_from_this(), attempt = c->attempt_,
                          reason = validText(pa_strerror(pa_context_errno(context)))] {
          if (auto strong = weak.lock()) strong->endAttempt(attempt, false, reason);
        });
      break;
    default:
      break;
  }
}

void Connection::requestLists() {
  pendingLists_ = kListCount;
  pa_operation* ops[kListCount] = {
      pa_context_get_server_info(context_, &Private::serverListed, this),
      pa_context_get_sink_info_list(context_, &Private::listed<pa_sink_info>, this),
      pa_context_get_source_info_list(context_, &Private::listed<pa_source_info>, this),
      pa_context_get_client_info_list(context_, &Private::listed<pa_client_info>, this),
      pa_context_get_sink_input_info_list(context_, &Private::listed<pa_sink_input_info>, this),
      pa_context_get_source_output_info_list(context_, &Private::listed<pa_source_output_info>,
                                             this),
  };
  // Dropping the reference leaves each request running; its callback still fires.
  for (pa_operation* op : ops)
    if (op) pa_operation_unref(op);
}

void Connection::request(Facility facility, std::uint32_t index) {
  pa_operation* op = nullptr;
  switch (facility) {
    case Facility::sink:
      op =
          pa_context_get_sink_info_by_index(context_, index, &Private::fetched<pa_sink_info>, this);
      break;
    case Facility::source:
      op = pa_context_get_source_info_by_index(context_, index, &Private::fetched<pa_source_info>,
                                               this);
      break;
    case Facility::client:
      op = pa_context_get_client_info(context_, index, &Private::fetched<pa_client_info>, this);
      break;
    case Facility::sinkInput:
      op = pa_context_get_sink_input_info(context_, index, &Private::fetched<pa_sink_input_info>,
                                          this);
      break;
    case Facility::sourceOutput:
      op = pa_context_get_source_output_info(context_, index,
                                             &Private::fetched<pa_source_output_info>, this);
      break;
  }
  if (op) pa_operation_unref(op);
}

void Connection::onSubscription(pa_context* context, pa_subscription_event_type_t type,
                                std::uint32_t index, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->lock_.assertHeld();
  const auto facilityBits = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  // New and changed objects are both fetched again; only removal is told apart.
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  std::optional<Facility> facility;
  switch (facilityBits) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      facility = Facility::sink;
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      facility = Facility::source;
      break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      facility = Facility::client;
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      facility = Facility::sinkInput;
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      facility = Facility::sourceOutput;
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
      // The event does not say what changed: read the defaults again.
      if (pa_operation* op = pa_context_get_server_info(context, &Private::server, self))
        pa_operation_unref(op);
      break;
    default:
      break;
  }
  // Posted through the same queue as the fetched records, so a removal stays in order with the
  // records posted before it.
  if (facility && removed) c->post(Removed{*facility, index});
  if (facility && !removed) c->request(*facility, index);
}

}  // namespace platform::linux_os::pulse
