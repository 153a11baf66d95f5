#pragma once
// Stand-ins for pieces of later work that the conversation screen already calls: each has
// the name and the signature the real piece will have, and does the least that keeps the
// screen working until it lands.
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <qcorotask.h>

#include "linkable_text.h"
#include "records/groups.h"
#include "records/models.h"

class ChatNode;

// ---- STAND-INS of the conversation screen's neighbours ----
//   ChatViewState::_openSearch, _closeSearch, _runSearch, _stepSearch   the search (plain
//                                           ChatExtras::searchIn, newest hit first)
//   ChatViewState::_paste, _attachImages, _attach, _sendFiles
//                                           attachments (text paste, files sent as they are)
class ChatViewState;
