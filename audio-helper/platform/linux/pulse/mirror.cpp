#include "audio-helper/platform/linux/pulse/mirror.h"

namespace platform::linux_os::pulse {

Mirror::Mirror()
    : queue_(dispatch::makeSerialQueue("pulse.mirror", dispatch::Qos::userInitiated)),
      world_(std::make_shared<const World>()) {}

Mirror::~Mirror() = default;

std::shared_ptr<Mirror> Mirror::start() {
  std::shared_ptr<Mirror> mirror(new Mirror());
  std::weak_ptr<Mirror> weak = mirror;
  mirror->connection_ = Connection::open(mirror->queue_, [weak](const ServerEvent& event) {
    if (auto self = weak.lock()) self->handle(event);
  });
  if (!mirror->connection_) mirror.reset();
  return mirror;
}

std::shared_ptr<const World> Mirror::world() const {
  std::lock_guard<std::mutex> guard(lock_);
  return world_;
}

bool Mirror::waitUntilConnected(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  return connected_.wait_for(guard, timeout, [this] { return world_->connected; });
}

int Mirror::addObserver(Observer observer) {
  std::lock_guard<std::mutex> guard(lock_);
  observers_[nextToken_] = std::move(observer);
  return nextToken_++;
}

void Mirror::removeObserver(int token) {
  std::lock_guard<std::mutex> guard(lock_);
  observers_.erase(token);
}

AudioObjectID Mirror::freshID() {
  std::lock_guard<std::mutex> guard(lock_);
  return ids_.fresh();
}

void Mirror::handle(const ServerEvent& event) {
  tables_.apply(event);
  // A half-read server is not published; a lost one is, at once.
  if (tables_.synced || std::holds_alternative<Lost>(event)) publish();
}

void Mirror::publish() {
  std::shared_ptr<const World> before;
  std::shared_ptr<const World> after;
  std::vector<Observer> observers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    after = std::make_shared<const World>(deriveWorld(tables_, ids_));
    before = std::exchange(world_, after);
    for (const auto& [token, observer] : observers_) observers.push_back(observer);
  }
  connected_.notify_all();
  for (const Observer& observer : observers) observer(*before, *after);
}

}  // namespace platform::linux_os::pulse
