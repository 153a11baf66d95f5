#include "node/message_routes.h"

#include <stdexcept>
#include <string>

void MessageRoutes::add(std::string_view part, std::string_view kind, Async handle, bool fromBlocked) {
  _insert(Route{kind, part, std::move(handle), {}, fromBlocked});
}

void MessageRoutes::addSync(std::string_view part, std::string_view kind, Sync handle) {
  _insert(Route{kind, part, {}, std::move(handle), false});
}

void MessageRoutes::addIgnored(std::string_view part, std::string_view kind) {
  _insert(Route{kind, part, {}, {}, false});
}

const MessageRoutes::Route* MessageRoutes::find(std::string_view kind) const {
  const auto it = _routes.find(kind);
  return it == _routes.end() ? nullptr : &it->second;
}

QCoro::Task<void> MessageRoutes::run(const Route& route, const PeerPtr& peer, const ChannelPtr& channel,
                                     const Json& message) {
  if (route.async) {
    co_await route.async(peer, channel, message);
  } else if (route.sync) {
    route.sync(peer, channel, message);
  }
}

void MessageRoutes::_insert(Route route) {
  const std::string_view kind = route.kind;
  if (!_routes.emplace(kind, std::move(route)).second)
    throw std::logic_error("Message kind routed twice: " + std::string(kind));
}
