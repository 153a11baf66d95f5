#pragma once
// The one seam between the app's start-up and the chat node: node_starter::build() makes
// the ChatNode from what start-up gathered (received-files folder, identity, identity
// file, settings, store) behind the small interface the rest of the app uses (AppNode,
// app_node.h). Tests may put another node behind the seam (setFactoryForTesting).
#include <QString>
#include <functional>
#include <memory>

#include "app_node.h"
#include "store/settings.h"
#include "store/store.h"
#include "wire/identity.h"

namespace node_starter {

struct NodeParts {
  QString downloadDir;
  Identity identity;
  QString identityFile;
  AppSettings settings;
  std::unique_ptr<ChatStore> store;
};

// Builds the chat node from its parts; nothing is started yet.
std::unique_ptr<AppNode> build(NodeParts parts);

// Tests: replaces what build() makes (nullptr restores the default).
using Factory = std::function<std::unique_ptr<AppNode>(NodeParts parts)>;
void setFactoryForTesting(Factory factory);

}  // namespace node_starter
