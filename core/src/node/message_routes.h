#pragma once
// MessageRoutes: the node's table of the control-message kinds it accepts, each with the
// one step that handles it and the rules that the dispatch applies before that step. The
// node and each part add the kinds they own (NodePart::addRoutes); a kind added
// twice is a programming error and raises at once.
//
// Rules that hold for every kind stay in the dispatch: a control message, known or not,
// spends one token of the sender's allowance; a blocked sender is heard only for a kind
// marked fromBlocked. Whether a sender may reach the user over the arriving channel (LAN or
// relay) is each handler's own check, as its kind needs it.
#include <functional>
#include <qcorotask.h>
#include <string_view>
#include <unordered_map>

#include "node/node_core.h"

class MessageRoutes {
 public:
  using Async = std::function<QCoro::Task<void>(const PeerPtr&, const ChannelPtr&, const Json&)>;
  using Sync = std::function<void(const PeerPtr&, const ChannelPtr&, const Json&)>;

  struct Route {
    std::string_view kind;
    std::string_view part;  // who handles it: "node", "groups", "files", ...
    Async async;            // awaited by the dispatch
    Sync sync;              // or run at once; neither for a kind that needs nothing
    bool fromBlocked = false;
  };

  // The kind and part names are the constants of wire/messages.h and string literals: they
  // must outlive the table.
  void add(std::string_view part, std::string_view kind, Async handle, bool fromBlocked = false);
  void addSync(std::string_view part, std::string_view kind, Sync handle);
  // A known kind with nothing to do (its arrival alone counts).
  void addIgnored(std::string_view part, std::string_view kind);

  // The route of kind, or null for a kind outside the table.
  const Route* find(std::string_view kind) const;
  // Every route, in no particular order.
  const std::unordered_map<std::string_view, Route>& all() const { return _routes; }

  // Runs the route's step (nothing for an ignored kind).
  static QCoro::Task<void> run(const Route& route, const PeerPtr& peer, const ChannelPtr& channel, const Json& message);

 private:
  void _insert(Route route);

  std::unordered_map<std::string_view, Route> _routes;
};
