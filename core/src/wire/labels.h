#pragma once
// Fixed ASCII labels mixed into every signature and key derivation of the wire
// protocols. Every peer (and, for the relay login, the relay server) must use exactly
// these bytes, so each width is checked at compile time.
//
// `labels`: the fixed ASCII labels of the wire protocols, each width checked at compile time
#include <QByteArray>
#include <string_view>

namespace labels {

inline constexpr std::string_view hello = "tessaro/hello/v1";
inline constexpr std::string_view mailbox = "tessaro/mailbox/v1";
inline constexpr std::string_view helloProfile = "tessaro/hello-profile/v1";
inline constexpr std::string_view channelKeySalt = "tessaro/ck";
inline constexpr std::string_view seal = "tessaro/seal/v1";
inline constexpr std::string_view group = "tessaro/group/v1";
inline constexpr std::string_view groupMessage = "tessaro/gmsg/v1";
inline constexpr std::string_view relayLogin = "tessaro/bridge/v1";

static_assert(hello.size() == 16);
static_assert(mailbox.size() == 18);
static_assert(helloProfile.size() == 24);
static_assert(channelKeySalt.size() == 10);
static_assert(seal.size() == 15);
static_assert(group.size() == 16);
static_assert(groupMessage.size() == 15);
static_assert(relayLogin.size() == 17);

// The label as bytes, ready to be prefixed to a signed message.
inline QByteArray bytes(std::string_view label) {
  return QByteArray(label.data(), static_cast<qsizetype>(label.size()));
}

}  // namespace labels
