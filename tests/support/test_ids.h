#pragma once
// Fresh ids for items, files and groups made up by a test.
#include <QString>
#include <QUuid>

// A new lower-case version 4 UUID, the form every id of the node takes.
inline QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }
