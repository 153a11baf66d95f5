// Signed group documents and group messages: exact bodies, parsing limits and errors,
// verification, roles, canApply and successors.
#include <QtTest>

#include <functional>

#include "crypto.h"
#include "encoding.h"
#include "records/groups.h"
#include "timing.h"
#include "wire/identity.h"
#include "wire/labels.h"

namespace test_groups {

namespace {

// Holds letters as well as digits, so kGid.toUpper() really is another string. The upper-case rows
// need that: kMid has digits only and would come out unchanged.
const QString kGid = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d");
const QString kMid = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString kMid2 = QStringLiteral("66666666-7777-4888-9999-aaaaaaaaaaaa");
// Sixteen lower-case hexadecimal digits, the one shape a group picture accepts. The tests derive
// the refused shapes from it: upper case, 15 digits and 17 digits.
const QString kHash = QStringLiteral("0123456789abcdef");

// Forty equal characters have the shape of a peer id as long as c is a lower-case hexadecimal
// digit. No key belongs to such an id, so it can be a member or owner but cannot sign anything
// that verifies.
QString repeatId(char c) { return QString(40, QLatin1Char(c)); }
// Roles of the decision table, in ascending id order: A1 < A2 < M1 < M2 < O < X.
const QString A1 = repeatId('1');
const QString A2 = repeatId('2');
const QString M1 = repeatId('3');
const QString M2 = repeatId('4');
const QString O = repeatId('5');
// Not among the default members of Doc, so it plays the outsider in the role and canApply tests.
// It sorts after all the others.
const QString X = repeatId('9');

QString dump(const Json& v) { return QString::fromUtf8(json::dump(v)); }

// A signing key used to sign raw bodies in the tests.
struct Key {
  // The seed signs, the public key goes into the envelope, and the id is derived from the public
  // key, so the three must always come from one makeKey call.
  QByteArray seed;
  QByteArray pub;
  QString id;
};
// The seed is 32 copies of one byte, so each run gives the same key and id, and different fill
// bytes give different peers.
Key makeKey(char fill) {
  Key k;
  k.seed = QByteArray(32, fill);
  k.pub = crypto::ed25519FromSeed(k.seed).publicKey;
  k.id = identity::idFromPublicKey(k.pub);
  return k;
}

// Signs any text, even one that is no valid body, which lets the tests reach the parser with
// malformed input under a correct signature. The signature covers the label, a line feed and the
// UTF-8 bytes of the body, in that order; changing one of them makes verification fail.
Envelope signRaw(const Key& k, const QString& body, std::string_view label) {
  QByteArray message = labels::bytes(label) + '\n' + body.toUtf8();
  return Envelope{body, encoding::base64Encode(crypto::ed25519Sign(k.seed, message)), encoding::base64Encode(k.pub)};
}

// Runs a task to its end on a local event loop (the results have no default value, which
// QCoro::waitFor would need).
template <typename T>
T await(QCoro::Task<T> task) {
  // Filled only when the task succeeds. It is an optional because T may lack a default
  // constructor.
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  QEventLoop loop;
  // The coroutine refers to the locals of await by reference. That holds because await does not
  // return before the coroutine has set done.
  auto run = [&]() -> QCoro::Task<void> {
    try {
      result.emplace(co_await std::move(task));
    } catch (...) {
      // An exception is kept here and thrown again below, in the caller's own stack, so that
      // QVERIFY_THROWS_EXCEPTION and try blocks around await see it with its type.
      error = std::current_exception();
    }
    // Set before quit, since a task that never suspends gets here while run() is still being
    // called and no loop is running yet.
    done = true;
    loop.quit();
  };
  // A QCoro task starts running at once, so a task with nothing to wait for is already finished
  // when this line is done.
  QCoro::Task<void> runner = run();
  // A quit sent before exec has no effect, so entering the loop after the task has finished would
  // wait for ever.
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// A group document described field by field; an empty optional leaves the key out.
struct Doc {
  // The defaults describe version 5 of a group owned by O, with deputies A1 and A2 and plain
  // members M1 and M2. Each test changes only the fields it is about.
  QString id = kGid;
  Json name = "Nhóm A";
  QString creator = O;
  QStringList members = {A1, A2, M1, M2, O};
  // Three states: no value leaves the key out, an empty string writes "no picture", and a hash
  // names one. canApply treats the first two differently: a missing key keeps the current picture,
  // an empty one removes it.
  std::optional<QString> pic = QString();
  std::optional<QString> owner = O;  // none: neither "owner" nor "admins"
  QStringList admins = {A1, A2};
  std::optional<QString> invite = QStringLiteral("everyone");
  qint64 version = 5;
  QString by = O;
  // Never checked as a signature, because group() parses without verifying. canApply only needs it
  // to tell two documents of the same version apart.
  QString sig = QStringLiteral("c2lnMQ==");

  // Builds the keys in the order in which Group::create writes them. The owner decides for both
  // role keys, so a document can't have "owner" without "admins" here; the parsing tests build
  // that case by hand.
  Json body() const {
    Json b = Json::object();
    b["id"] = id.toStdString();
    b["name"] = name;
    b["creator"] = creator.toStdString();
    Json list = Json::array();
    for (const QString& m : members) list.push_back(Json::object({{"id", m.toStdString()}, {"name", "n"}}));
    b["members"] = list;
    if (pic) b["pic"] = pic->toStdString();
    if (owner) {
      b["owner"] = owner->toStdString();
      Json a = Json::array();
      for (const QString& x : admins) a.push_back(x.toStdString());
      b["admins"] = a;
    }
    if (invite) b["invite"] = invite->toStdString();
    b["version"] = version;
    b["by"] = by.toStdString();
    b["ts"] = 1'700'000'000'000;
    return b;
  }
  // Uses parse and not verify, so "by" may be an id without a key. The role rules can then be
  // tested on readable ids with a known order.
  Group group() const { return Group::parse(Envelope{dump(body()), sig, QStringLiteral("cHVi")}); }
  // The same content as a follow-up by another author, with a signature text unlike the default
  // one. A step of 0 gives a rival document of the same version, -1 an older one, 17 a jump from 5
  // to 22.
  Doc next(const QString& author, qint64 step = 1) const {
    Doc d = *this;
    d.by = author;
    d.version = version + step;
    d.sig = QStringLiteral("c2lnMg==");
    return d;
  }
  // Takes the member out of both lists but leaves the owner alone. A test in which the owner goes
  // must name the successor itself.
  Doc without(const QString& member) const {
    Doc d = *this;
    d.members.removeAll(member);
    d.admins.removeAll(member);
    return d;
  }
};

// Returns the exception text, or an empty string when the body parses, so that a data row can
// state success and failure in one column.
QString parseError(const Envelope& env) {
  try {
    Group::parse(env);
    return QString();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
}

// Same convention as parseError: an empty string means that the message was read.
QString messageError(const Envelope& env) {
  try {
    GroupMessage::_parse(env);
    return QString();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
}

// The second seed is filled with the next byte value, so that the two seeds differ. The cast is
// needed because fill + 1 is an int.
Identity identityOf(char fill, const QString& name = QStringLiteral("Tôi")) {
  return await(Identity::fromSeeds(QByteArray(32, fill), QByteArray(32, char(fill + 1)), name));
}

}  // namespace

}  // namespace test_groups
// QTest::addColumn and QFETCH carry Doc through a QVariant, which needs this declaration. It must
// stand in the global namespace, which is why the namespace is closed and opened again around it.
Q_DECLARE_METATYPE(test_groups::Doc)

namespace test_groups {
using BodyEdit = std::function<void(Json&)>;
}  // namespace test_groups
// Lets a data row carry a function that edits a body, so one test function can serve all malformed
// variants.
Q_DECLARE_METATYPE(test_groups::BodyEdit)

namespace test_groups {

// Two kinds of input are used. Parsing and verification tests sign real bodies with _k, so a
// refusal comes from the edit under test and not from a bad signature. The role and canApply tests
// use Doc, whose signatures are never verified, because there only ids, versions and contents
// count.
class TestGroups : public QObject {
  Q_OBJECT

  const Key _k = makeKey(7);
  // A second peer that is a member or gets named as author, but never signs in these tests.
  const Key _other = makeKey(9);
  // Group::create and GroupMessage::create take no time from the caller but read the default
  // clock. A fixed start makes their "ts" predictable, so whole bodies can be compared as text.
  timing::FakeClock _clock{1'700'000'000'000};

  // A complete document body by _k with _other as second member.
  Json baseBody() const {
    // Valid as it stands: _k is creator, owner, author and signer at once. A row that changes one
    // field therefore tests just that field.
    return Json::object({{"id", kGid.toStdString()},
                         {"name", "Nhóm A"},
                         {"creator", _k.id.toStdString()},
                         {"members", Json::array({Json::object({{"id", _k.id.toStdString()}, {"name", "K"}}),
                                                  Json::object({{"id", _other.id.toStdString()}, {"name", "B"}})})},
                         {"pic", ""},
                         {"owner", _k.id.toStdString()},
                         {"admins", Json::array()},
                         {"invite", "everyone"},
                         {"version", 1},
                         {"by", _k.id.toStdString()},
                         {"ts", 1'700'000'000'000}});
  }
  // The signer is _k whatever the body says. Setting "by" to another id thus gives a document that
  // parses but doesn't verify.
  Envelope signedDoc(const Json& body) const { return signRaw(_k, dump(body), labels::group); }
  // For edits that should still parse. An edit that breaks the body lets the exception through and
  // fails the test.
  Group parsed(const BodyEdit& edit) const {
    Json b = baseBody();
    edit(b);
    return Group::parse(signedDoc(b));
  }

  // Holds only the required keys. Optional ones such as "recall" or "file" are added by the tests
  // that need them.
  Json baseMessage() const {
    return Json::object({{"gid", kGid.toStdString()},
                         {"id", kMid.toStdString()},
                         {"author", _k.id.toStdString()},
                         {"ts", 1'700'000'000'000},
                         {"text", "chào"}});
  }

 private slots:
  // Runs once before the first test function. Without it the expected bodies, which contain
  // 1700000000000, would not match.
  void initTestCase() { timing::setDefaultClock(&_clock); }
  // The default clock points into this object, so it is taken back before the object goes away.
  void cleanupTestCase() { timing::setDefaultClock(nullptr); }

  void invitePolicyNames() {
    QCOMPARE(groups::invitePolicyWire(GroupInvitePolicy::everyone), QStringLiteral("everyone"));
    QCOMPARE(groups::invitePolicyWire(GroupInvitePolicy::admins), QStringLiteral("admins"));
    QCOMPARE(groups::parseInvitePolicy(Json("admins")), GroupInvitePolicy::admins);
    QCOMPARE(groups::parseInvitePolicy(Json("everyone")), GroupInvitePolicy::everyone);
    // Names are matched with their case, and a value that is no string gives no policy instead of
    // an exception. The parser needs the difference: it refuses a number but tolerates an unknown
    // name.
    QCOMPARE(groups::parseInvitePolicy(Json("Admins")), std::nullopt);
    QCOMPARE(groups::parseInvitePolicy(Json(1)), std::nullopt);
  }

  void signedBytesCarryLabelAndLineFeed() {
    QByteArray g = groups::groupSignedBytes(QStringLiteral("{}"));
    QCOMPARE(g, labels::bytes(labels::group) + "\n{}");
    // The label has 16 bytes, the line feed 1 and the body "{}" 2, so 19 in all.
    QCOMPARE(g.size(), 16 + 1 + 2);
    QByteArray m = groups::groupMessageSignedBytes(QStringLiteral("{\"a\":\"ă\"}"));
    // The body is signed as UTF-8, so a letter such as "ă" counts as two bytes. Signing another
    // encoding would give signatures that no peer could verify.
    QCOMPARE(m, labels::bytes(labels::groupMessage) + "\n" + QStringLiteral("{\"a\":\"ă\"}").toUtf8());
    QCOMPARE(labels::bytes(labels::groupMessage).size(), 15);
  }

  // Every body is signed as raw text by the key named in "by"; a body that parses also
  // verifies, one that does not gives the error and no group from verify.
  void parseLimitsAndErrors_data() {
    QTest::addColumn<BodyEdit>("edit");
    QTest::addColumn<QString>("error");
    // Makes n different ids by writing a counter as 40 hexadecimal digits: 10 becomes 39 zeros and
    // an "a". The offset shifts the range, so that the ids can be kept apart from other lists.
    auto ids = [](int n, int offset = 0) {
      Json list = Json::array();
      for (int i = 0; i < n; ++i)
        list.push_back(QStringLiteral("%1").arg(i + offset, 40, 16, QLatin1Char('0')).toStdString());
      return list;
    };
    // Captures ids by value, as do the rows that use these helpers. The edits are stored in the
    // table and run after this function has returned, when a reference to a local would be
    // dangling.
    auto memberList = [ids](int n) {
      Json list = Json::array();
      for (const Json& id : ids(n)) list.push_back(Json::object({{"id", id}, {"name", "m"}}));
      return list;
    };
    auto row = [](const char* name, BodyEdit e, const char* error) {
      QTest::newRow(name) << e << QString::fromUtf8(error);
    };
    row(
        "complete", [](Json&) {}, "");
    // 512 members is the last accepted size; the next row goes one over. The error there is the
    // general one and not the one about a single member.
    row(
        "512 members", [=](Json& b) { b["members"] = memberList(512); }, "");
    row(
        "513 members", [=](Json& b) { b["members"] = memberList(513); }, "Malformed group");
    row(
        "members not an array", [](Json& b) { b["members"] = Json::object(); }, "Malformed group");
    row(
        "members missing", [](Json& b) { b.erase("members"); }, "Malformed group");
    row(
        "upper-case id", [](Json& b) { b["id"] = kGid.toUpper().toStdString(); }, "Malformed group");
    row(
        "creator not a peer id", [](Json& b) { b["creator"] = "abc"; }, "Malformed group");
    row(
        "by missing", [](Json& b) { b.erase("by"); }, "Malformed group");
    row(
        "ts string", [](Json& b) { b["ts"] = "1"; }, "Malformed group");
    row(
        "ts missing", [](Json& b) { b.erase("ts"); }, "Malformed group");
    // Versions run from 1 to 2^31, both included. The upper limit, 2147483648, is one more than a
    // signed 32-bit integer holds, so the value must be kept in a wider type.
    row(
        "version 0", [](Json& b) { b["version"] = 0; }, "Bad group version");
    row(
        "version 2^31 + 1", [](Json& b) { b["version"] = 2'147'483'649LL; }, "Bad group version");
    row(
        "version 2^31", [](Json& b) { b["version"] = 2'147'483'648LL; }, "");
    row(
        "version missing", [](Json& b) { b.erase("version"); }, "Bad group version");
    row(
        "version string", [](Json& b) { b["version"] = "2"; }, "Bad group version");
    row(
        "version fraction", [](Json& b) { b["version"] = 1.5; }, "Bad group version");
    // Both fields are wrong here, and the version is the one reported. This fixes the order of the
    // checks, which decides the error text.
    row(
        "version before picture",
        [](Json& b) {
          b["version"] = -1;
          b["pic"] = "X";
        },
        "Bad group version");
    row(
        "picture upper case", [](Json& b) { b["pic"] = "0123456789ABCDEF"; }, "Bad group picture");
    row(
        "picture 15 digits", [](Json& b) { b["pic"] = "0123456789abcde"; }, "Bad group picture");
    row(
        "picture number", [](Json& b) { b["pic"] = 5; }, "Bad group picture");
    // A null picture means the same as an empty one, while a number or a malformed string is an
    // error.
    row(
        "picture null", [](Json& b) { b["pic"] = nullptr; }, "");
    row(
        "picture absent", [](Json& b) { b.erase("pic"); }, "");
    row(
        "member id upper case", [this](Json& b) { b["members"][1]["id"] = _other.id.toUpper().toStdString(); },
        "Bad group member");
    row(
        "member not an object", [](Json& b) { b["members"][1] = "x"; }, "Bad group member");
    row(
        "member without id", [](Json& b) { b["members"][1].erase("id"); }, "Bad group member");
    // A name of the wrong type does not refuse the document, unlike an id of the wrong type. The
    // same holds for the group name further down.
    row(
        "member name number", [](Json& b) { b["members"][1]["name"] = 5; }, "");
    row(
        "owner not a peer id", [](Json& b) { b["owner"] = "abc"; }, "Bad group roles");
    row(
        "owner null", [](Json& b) { b["owner"] = nullptr; }, "Bad group roles");
    row(
        "admins not an array", [](Json& b) { b["admins"] = "x"; }, "Bad group roles");
    // The limit counts the list as it was sent, before non-members are dropped. The next row shows
    // it from the other side: 512 ids from 5000 upwards, none of them a member, still pass.
    row(
        "513 admins", [=](Json& b) { b["admins"] = ids(513); }, "Bad group roles");
    row(
        "512 admins, non-members", [=](Json& b) { b["admins"] = ids(512, 5000); }, "");
    row(
        "admin not a peer id", [](Json& b) { b["admins"] = Json::array({"abc"}); }, "Bad group deputy");
    row(
        "admin number", [](Json& b) { b["admins"] = Json::array({7}); }, "Bad group deputy");
    // Roles are read only when both keys are there. Without "admins" the owner isn't looked at, so
    // even "bad" passes.
    row(
        "owner without admins",
        [](Json& b) {
          b.erase("admins");
          b["owner"] = "bad";
        },
        "");
    // Only the type is strict: a number is refused, while null, a missing key and an unknown word
    // are accepted. An unknown word is read as if the key were absent.
    row(
        "invite number", [](Json& b) { b["invite"] = 3; }, "Bad group invite rule");
    row(
        "invite unknown", [](Json& b) { b["invite"] = "nobody"; }, "");
    row(
        "invite null", [](Json& b) { b["invite"] = nullptr; }, "");
    row(
        "invite absent", [](Json& b) { b.erase("invite"); }, "");
    // All keys that may be missing are missing at once, and the document must still be readable.
    row(
        "legacy: no pic, roles or invite",
        [](Json& b) {
          b.erase("pic");
          b.erase("owner");
          b.erase("admins");
          b.erase("invite");
        },
        "");
    row(
        "name number", [](Json& b) { b["name"] = 5; }, "");
    // One millisecond past the limit of 8640000000000000. The next row sits exactly on the
    // negative limit and passes, so the range includes its ends.
    row(
        "ts beyond the time range", [](Json& b) { b["ts"] = 8'640'000'000'000'001LL; }, "Group time out of range");
    row(
        "ts at the time range", [](Json& b) { b["ts"] = -8'640'000'000'000'000LL; }, "");
  }
  void parseLimitsAndErrors() {
    QFETCH(BodyEdit, edit);
    QFETCH(QString, error);
    Json body = baseBody();
    edit(body);
    // Signed after the edit, so the signature always fits. Whether verify accepts the document
    // then depends on the parsing alone.
    Envelope env = signedDoc(body);
    QCOMPARE(parseError(env), error);
    std::optional<Group> verified = await(Group::verify(env));
    // parse throws where verify returns no group. Both must agree on which bodies are acceptable.
    QCOMPARE(verified.has_value(), error.isEmpty());
    if (verified) QCOMPARE(verified->env(), env);
  }

  void bodiesThatAreNotObjects() {
    // Text that is no JSON and JSON that is no object fail with different exception types in
    // parse, but verify turns both into an empty result. Callers of verify therefore need no try
    // block for bad input.
    Envelope notJson = signRaw(_k, QStringLiteral("{\"id\":"), labels::group);
    QVERIFY_THROWS_EXCEPTION(json::ParseError, Group::parse(notJson));
    Envelope array = signRaw(_k, QStringLiteral("[1]"), labels::group);
    QVERIFY_THROWS_EXCEPTION(models::RecordError, Group::parse(array));
    QCOMPARE(await(Group::verify(notJson)), std::nullopt);
    QCOMPARE(await(Group::verify(array)), std::nullopt);
  }

  void parsedValues() {
    Group g = parsed([](Json&) {});
    QCOMPARE(g.id(), kGid);
    QCOMPARE(g.conversationId(), QStringLiteral("g_") + kGid);
    QCOMPARE(g.name(), QStringLiteral("Nhóm A"));
    QCOMPARE(g.creator(), _k.id);
    QCOMPARE(g.owner(), _k.id);
    // The body has "pic" as an empty string: the key counts as present although there is no
    // picture. canApply relies on this to tell a removal from a document that says nothing about
    // the picture.
    QVERIFY(g.hasRoles() && g.hasInvite() && g.hasPic());
    QCOMPARE(g.pic(), std::nullopt);
    QCOMPARE(g.version(), 1);
    QCOMPARE(g.by(), _k.id);
    // Expected in the order in which the body lists the members.
    QCOMPARE(g.memberIds(), (QStringList{_k.id, _other.id}));
    QCOMPARE(g.members().value(_other.id), QStringLiteral("B"));
    QCOMPARE(dump(g.toJson()), dump(g.env().toJson()));

    Group withPic = parsed([](Json& b) { b["pic"] = kHash.toStdString(); });
    QCOMPARE(withPic.pic(), std::optional<QString>(kHash));
    Group nullPic = parsed([](Json& b) { b["pic"] = nullptr; });
    // Null behaves like the empty string: present, but without a picture.
    QVERIFY(nullPic.hasPic() && !nullPic.pic());
    Group noPic = parsed([](Json& b) { b.erase("pic"); });
    QVERIFY(!noPic.hasPic() && !noPic.pic());
  }

  void parsedRoles() {
    // "owner" without "admins": no roles, the creator owns the group.
    Group noRoles = parsed([this](Json& b) {
      // The owner named here differs from the creator. That owner() still returns the creator
      // shows that the lone key is ignored as a whole.
      b.erase("admins");
      b["owner"] = _other.id.toStdString();
    });
    QVERIFY(!noRoles.hasRoles());
    QCOMPARE(noRoles.owner(), _k.id);
    QVERIFY(noRoles.admins().empty());

    // The owner and non-members are dropped from the admins without an error.
    Group filtered = parsed([this](Json& b) {
      // Of the three ids listed, _other is the owner and X is no member, so only _k remains as
      // deputy.
      b["owner"] = _other.id.toStdString();
      b["admins"] = Json::array({_other.id.toStdString(), X.toStdString(), _k.id.toStdString()});
    });
    QCOMPARE(filtered.owner(), _other.id);
    QCOMPARE(filtered.admins(), PeerIdSet{_k.id});
    QVERIFY(filtered.isAdmin(_k.id));

    // The owner need not be a member.
    Group outsideOwner = parsed([](Json& b) { b["owner"] = X.toStdString(); });
    QCOMPARE(outsideOwner.owner(), X);
    // isOwner also asks for membership. An owner outside the group is reported by owner() but
    // gains no rights from it.
    QVERIFY(!outsideOwner.isOwner(X));
  }

  void parsedInvite() {
    Group unknown = parsed([](Json& b) { b["invite"] = "nobody"; });
    QCOMPARE(unknown.invitePolicy(), GroupInvitePolicy::everyone);
    // An unknown rule falls back to "everyone" but counts as not stated. Thus a later document
    // with an unknown word can't loosen a group that is set to "admins".
    QVERIFY(!unknown.hasInvite());
    Group admins = parsed([](Json& b) { b["invite"] = "admins"; });
    QCOMPARE(admins.invitePolicy(), GroupInvitePolicy::admins);
    QVERIFY(admins.hasInvite());
    QVERIFY(!parsed([](Json& b) { b.erase("invite"); }).hasInvite());
  }

  void parsedNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // Nothing is left after cleaning, so the group gets the default name. A member in the same
    // case keeps an empty name.
    QTest::newRow("control characters only") << QStringLiteral("\t\n\x01  ") << QStringLiteral("Nhóm");
    QTest::newRow("empty") << QString() << QStringLiteral("Nhóm");
    // Names are cut at 60 characters and not refused; the row below shows that 60 pass whole.
    QTest::newRow("61 characters") << QString(61, u'a') << QString(60, u'a');
    QTest::newRow("60 characters") << QString(60, u'a') << QString(60, u'a');
    // A tab inside the name becomes a space, and the spaces at both ends go.
    QTest::newRow("inner tab") << QStringLiteral(" Lớp\t12 ") << QStringLiteral("Lớp 12");
  }
  void parsedNames() {
    QFETCH(QString, name);
    QFETCH(QString, expected);
    // The group and its second member get the same raw name, so one row checks both cleaning
    // rules.
    Group g = parsed([&](Json& b) {
      b["name"] = name.toStdString();
      b["members"][1]["name"] = name.toStdString();
    });
    QCOMPARE(g.name(), expected);
    // Member names are cleaned the same way, but may stay empty.
    QCOMPARE(g.members().value(_other.id), expected == QStringLiteral("Nhóm") ? QString() : expected);
    // The body keeps the name as it was signed.
    QCOMPARE(json::toQString(Json::parse(g.env().body.toStdString())["name"].get<std::string>()), name);
  }

  void repeatedMemberKeepsFirstPosition() {
    Group g = parsed([this](Json& b) {
      // A third entry repeats the id of the first. The result has two members: the id stays in
      // first place, but the name is the one given last.
      b["members"].push_back(Json::object({{"id", _k.id.toStdString()}, {"name", "later"}}));
    });
    QCOMPARE(g.memberIds(), (QStringList{_k.id, _other.id}));
    QCOMPARE(g.members().value(_k.id), QStringLiteral("later"));
  }

  void verifyRefusals() {
    Envelope good = signedDoc(baseBody());
    QVERIFY(await(Group::verify(good)));

    // Correctly signed, but "by" names another peer.
    Json otherBy = baseBody();
    otherBy["by"] = _other.id.toStdString();
    QCOMPARE(await(Group::verify(signedDoc(otherBy))), std::nullopt);

    // Each case changes one thing in a fresh copy of the good envelope, so the refusal has one
    // cause. A failed QVERIFY2 leaves only this lambda; the cases after it still run.
    auto refuse = [&](const char* what, std::function<void(Envelope&)> change) {
      Envelope e = good;
      change(e);
      QVERIFY2(!await(Group::verify(e)), what);
    };
    refuse("body changed after signing",
           [](Envelope& e) { e.body.replace(QStringLiteral("Nhóm A"), QStringLiteral("Nhóm B")); });
    // The key is well formed, but it neither fits the signature nor gives the id in "by".
    refuse("pub of another key", [this](Envelope& e) { e.pub = encoding::base64Encode(_other.pub); });
    refuse("pub not Base64", [](Envelope& e) { e.pub = QStringLiteral("!!!!"); });
    // The Base64 of 32 bytes is 44 characters long and ends in one padding sign. Cutting it leaves
    // the same bits in a form that must still be refused.
    refuse("pub unpadded", [](Envelope& e) { e.pub.chop(1); });
    refuse("pub 31 bytes", [this](Envelope& e) { e.pub = encoding::base64Encode(_k.pub.left(31)); });
    refuse("sig 63 bytes",
           [](Envelope& e) { e.sig = encoding::base64Encode(encoding::base64Decode(e.sig)->left(63)); });
    refuse("sig not Base64", [](Envelope& e) { e.sig = QStringLiteral("%%%"); });
    // A genuine signature by the right key, but over the text "{}".
    refuse("sig of another body",
           [this](Envelope& e) { e.sig = signRaw(_k, QStringLiteral("{}"), labels::group).sig; });
    // Body and key are right and only the label differs. This is what keeps a signature made for
    // one kind of record from counting for the other.
    refuse("signed as a group message", [this](Envelope& e) { e = signRaw(_k, e.body, labels::groupMessage); });
  }

  void createSignsTheExactBody() {
    Identity me = identityOf(3);
    const QString b = repeatId('b'), a = repeatId('a'), c = repeatId('c');
    GroupMembers members;
    members.insertOrAssign(me.id(), QStringLiteral("Tôi"));
    members.insertOrAssign(b, QStringLiteral("B"));
    members.insertOrAssign(a, QStringLiteral("A"));
    // The deputies are given out of order, with the owner and with c, who is no member. The body
    // must list just a and b, in ascending order.
    Group g = await(Group::create(me, me.id(), kGid, members, QStringLiteral("Nhóm\tX"), kHash, 3,
                                  {.admins = {c, b, me.id(), a}, .invitePolicy = GroupInvitePolicy::admins}));
    // The members were inserted in another order; the body lists them by ascending id. The place
    // of me.id() depends on its key, so the expected order is worked out by sorting.
    QStringList sorted = {me.id(), a, b};
    std::sort(sorted.begin(), sorted.end());
    QString membersText;
    for (const QString& id : sorted) {
      if (!membersText.isEmpty()) membersText += u',';
      membersText += QStringLiteral(R"({"id":"%1","name":"%2"})").arg(id, members.value(id));
    }
    // In a raw string the \t is a backslash and a letter, which is how JSON writes a tab. The body
    // keeps the tab, while name() below gives a space.
    QString expected =
        QStringLiteral(R"({"id":"%1","name":"Nhóm\tX","creator":"%2","members":[%3],"pic":"%4","owner":"%2",)"
                       R"("admins":["%5","%6"],"invite":"admins","version":3,"by":"%2","ts":1700000000000})")
            .arg(kGid, me.id(), membersText, kHash, a, b);
    QCOMPARE(g.env().body, expected);
    QCOMPARE(g.env().pub, encoding::base64Encode(me.publicKey()));
    QCOMPARE(g.name(), QStringLiteral("Nhóm X"));
    QCOMPARE(g.admins(), (PeerIdSet{a, b}));
    auto verified = await(Group::verify(g.env()));
    QVERIFY(verified);
    QCOMPARE(verified->env(), g.env());

    // Defaults: the creator owns the group, no admins, everyone may invite, no picture.
    Group plain = await(Group::create(me, me.id(), kGid, members, QStringLiteral("N"), std::nullopt, 1));
    // Compares one unbroken stretch of the body, so the order of the keys and the absence of
    // others between them are checked too.
    QVERIFY(plain.env().body.contains(QStringLiteral(R"("pic":"","owner":")") + me.id() +
                                      QStringLiteral(R"(","admins":[],"invite":"everyone","version":1,)")));

    // An owner other than the creator.
    Group handed = await(Group::create(me, a, kGid, members, QStringLiteral("N"), std::nullopt, 2, {.ownerId = b}));
    // Three different peers here: a created the group, b owns it and me signed. create doesn't
    // demand that the signer be owner or creator; whether the change is allowed is for canApply to
    // decide.
    QCOMPARE(handed.owner(), b);
    QCOMPARE(handed.creator(), a);
    QCOMPARE(handed.by(), me.id());
  }

  void createFailsLikeParse() {
    Identity me = identityOf(3);
    GroupMembers many;
    // The ids are the numbers 0 to 512, so 513 different members, one over the limit.
    for (int i = 0; i < 513; ++i) many.insertOrAssign(QStringLiteral("%1").arg(i, 40, 16, QLatin1Char('0')), QString());
    try {
      await(Group::create(me, me.id(), kGid, many, QStringLiteral("N"), std::nullopt, 1));
      QFAIL("513 members were accepted");
    } catch (const models::RecordError& e) {
      QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Malformed group"));
    }
    GroupMembers one;
    one.insertOrAssign(me.id(), QString());
    // create applies the same limits as parse, so a peer can't sign a document that others would
    // refuse to read. A bad picture hash and version 0 both end in a RecordError.
    QVERIFY_THROWS_EXCEPTION(models::RecordError, await(Group::create(me, me.id(), kGid, one, QStringLiteral("N"),
                                                                      QStringLiteral("XY"), 1)));
    QVERIFY_THROWS_EXCEPTION(models::RecordError,
                             await(Group::create(me, me.id(), kGid, one, QStringLiteral("N"), std::nullopt, 0)));
  }

  void roleTests() {
    Group g = Doc().group();
    QVERIFY(g.hasMember(M1) && !g.hasMember(X));
    QVERIFY(g.isOwner(O) && !g.isOwner(A1));
    QVERIFY(g.isAdmin(A1) && !g.isAdmin(O) && !g.isAdmin(M1));
    QVERIFY(g.canManage(O) && g.canManage(A2) && !g.canManage(M1) && !g.canManage(X));
    // "everyone" means every member: X, who is outside the group, may not invite.
    QVERIFY(g.canInvite(M1) && !g.canInvite(X));
    Doc adminsOnly;
    adminsOnly.invite = QStringLiteral("admins");
    Group a = adminsOnly.group();
    QVERIFY(a.canInvite(A1) && a.canInvite(O) && !a.canInvite(M1));

    // Removing oneself needs no rank and holds for the owner too. Every other removal needs the
    // right to manage the group.
    QVERIFY(g.canRemove(M1, M1));  // leaving
    QVERIFY(g.canRemove(O, O));
    QVERIFY(!g.canRemove(M1, M2));  // cannot manage
    QVERIFY(g.canRemove(O, A1));    // owner removes anyone
    QVERIFY(g.canRemove(A1, M1));
    QVERIFY(!g.canRemove(A1, A2));  // admin removes only plain members
    // A deputy has no power over the owner or another deputy, so the group can't be taken over
    // from below.
    QVERIFY(!g.canRemove(A1, O));
    QVERIFY(!g.canRemove(X, M1));
  }

  void successorOf() {
    // Takes the members who remain and the deputies. With nobody left there is no successor.
    QCOMPARE(Group::successorOf({}, {A1}), std::nullopt);
    QCOMPARE(Group::successorOf({M2, A2, M1}, {A2}), std::optional<QString>(A2));
    // The lowest id among the deputies wins, whatever the order of the lists. Every peer thus
    // arrives at the same successor without asking the others.
    QCOMPARE(Group::successorOf({M2, A2, A1}, {A2, A1}), std::optional<QString>(A1));
    // A1 is a deputy but not among those who remain, so the choice falls to the lowest remaining
    // member, M1.
    QCOMPARE(Group::successorOf({M2, M1}, {A1}), std::optional<QString>(M1));
    QCOMPARE(Group::successorOf({M2, M1}, {}), std::optional<QString>(M1));
  }

  void canApplyNewGroup_data() {
    QTest::addColumn<Doc>("next");
    QTest::addColumn<QString>("me");
    QTest::addColumn<bool>("allowed");
    // The rows use next with a step of 0, which changes the author and leaves the version at 1.
    Doc d;
    d.version = 1;
    QTest::newRow("member, everyone may invite") << d.next(M1, 0) << M2 << true;
    // A group that doesn't list the receiver is not taken in, even if its author may invite.
    QTest::newRow("not a member") << d.next(M1, 0) << X << false;
    Doc admins = d;
    admins.invite = QStringLiteral("admins");
    // With no current document to go by, the rights come from the new document itself: under
    // "admins" its author must be owner or deputy there.
    QTest::newRow("admins only, by a member") << admins.next(M1, 0) << M2 << false;
    QTest::newRow("admins only, by an admin") << admins.next(A1, 0) << M2 << true;
    QTest::newRow("admins only, by the owner") << admins.next(O, 0) << M2 << true;
    QTest::newRow("author not a member") << d.next(X, 0) << M2 << false;
  }
  void canApplyNewGroup() {
    QFETCH(Doc, next);
    QFETCH(QString, me);
    QFETCH(bool, allowed);
    // The null pointer stands for a group that the receiver doesn't have yet.
    QCOMPARE(Group::canApply(nullptr, next.group(), me), allowed);
  }

  // change x role x version, read against the current document.
  void canApply_data() {
    QTest::addColumn<Doc>("current");
    QTest::addColumn<Doc>("next");
    QTest::addColumn<bool>("allowed");
    // The starting point of most rows: version 5, signed by O, anyone may invite, no picture.
    const Doc c;
    auto row = [](const char* name, const Doc& cur, const Doc& next, bool allowed) {
      QTest::newRow(name) << cur << next << allowed;
    };
    auto renamed = [&](const QString& by) {
      Doc d = c.next(by);
      d.name = "Tên mới";
      return d;
    };
    // A plain member may sign a new version as long as it changes nothing that needs a higher
    // rank.
    row("no change by a member", c, c.next(M1), true);
    row("rename by the owner", c, renamed(O), true);
    row("rename by an admin", c, renamed(A1), true);
    row("rename by a member", c, renamed(M1), false);
    auto pictured = [&](const QString& by, const QString& pic) {
      Doc d = c.next(by);
      d.pic = pic;
      return d;
    };
    row("picture set by an admin", c, pictured(A2, kHash), true);
    row("picture set by a member", c, pictured(M1, kHash), false);
    Doc withPic = c;
    withPic.pic = kHash;
    Doc picRemoved = withPic.next(O);
    picRemoved.pic = QString();
    row("picture removed by the owner", withPic, picRemoved, true);
    Doc picRemovedByMember = withPic.next(M2);
    picRemovedByMember.pic = QString();
    row("picture removed by a member", withPic, picRemovedByMember, false);
    // The key is missing, which changes nothing, so even a plain member may send it. An empty
    // string from the same member would be a removal and be refused, as in the row above.
    Doc legacyNoPic = withPic.next(M1);
    legacyNoPic.pic.reset();
    row("no pic key keeps the picture", withPic, legacyNoPic, true);

    // Adds X and nothing else, so the outcome depends on the invite rule and on the author's rank.
    auto added = [](const Doc& d) {
      Doc n = d;
      n.members.append(X);
      return n;
    };
    row("add, everyone, by a member", c, added(c.next(M1)), true);
    Doc adminsOnly = c;
    adminsOnly.invite = QStringLiteral("admins");
    row("add, admins only, by a member", adminsOnly, added(adminsOnly.next(M1)), false);
    row("add, admins only, by an admin", adminsOnly, added(adminsOnly.next(A1)), true);
    row("add, admins only, by the owner", adminsOnly, added(adminsOnly.next(O)), true);

    row("a member leaves", c, c.next(M1).without(M1), true);
    row("an admin leaves", c, c.next(A1).without(A1), true);
    row("an admin removes a member", c, c.next(A1).without(M1), true);
    row("an admin removes an admin", c, c.next(A1).without(A2), false);
    row("the owner removes an admin", c, c.next(O).without(A2), true);
    row("a member removes a member", c, c.next(M1).without(M2), false);
    // The new owner and deputies are just what the succession rule would give. The refusal is thus
    // due to who removed the owner, not to a wrong successor.
    Doc adminRemovesOwner = c.next(A1).without(O);
    adminRemovesOwner.owner = A1;
    adminRemovesOwner.admins = {A2};
    row("an admin removes the owner", c, adminRemovesOwner, false);

    // A1 moves from the deputies to the owner's place. The document must name the same successor
    // as successorOf, here the lowest deputy.
    Doc ownerLeaves = c.next(O).without(O);
    ownerLeaves.owner = A1;
    ownerLeaves.admins = {A2};
    row("the owner leaves, lowest admin owns", c, ownerLeaves, true);
    Doc wrongAdmin = ownerLeaves;
    wrongAdmin.owner = A2;
    wrongAdmin.admins = {A1};
    row("the owner leaves, naming another admin", c, wrongAdmin, false);
    Doc wrongMember = ownerLeaves;
    wrongMember.owner = M1;
    wrongMember.admins = {A1, A2};
    row("the owner leaves, naming a member", c, wrongMember, false);
    // Without deputies A1 is a plain member and has the lowest id, so A1 inherits. Naming M2
    // instead is refused.
    Doc noAdmins = c;
    noAdmins.admins = {};
    Doc leavesAlone = noAdmins.next(O).without(O);
    leavesAlone.owner = A1;
    row("the owner leaves, no admins: lowest member", noAdmins, leavesAlone, true);
    Doc leavesAloneWrong = leavesAlone;
    leavesAloneWrong.owner = M2;
    row("the owner leaves, no admins, other member", noAdmins, leavesAloneWrong, false);

    auto policy = [&](const QString& by) {
      Doc d = c.next(by);
      d.invite = QStringLiteral("admins");
      return d;
    };
    row("policy changed by the owner", c, policy(O), true);
    row("policy changed by an admin", c, policy(A1), false);
    row("policy changed by a member", c, policy(M1), false);

    // The deputies stay as they are, so the row is about the owner alone. Only the owner may hand
    // the group over, and only to a member.
    auto handed = [&](const QString& by, const QString& to) {
      Doc d = c.next(by);
      d.owner = to;
      return d;
    };
    row("the owner hands over and stays", c, handed(O, M1), true);
    row("an admin hands the group over", c, handed(A1, M1), false);
    row("the owner hands to a non-member", c, handed(O, X), false);

    auto admins = [&](const QString& by, QStringList list) {
      Doc d = c.next(by);
      d.admins = list;
      return d;
    };
    row("the owner promotes", c, admins(O, {A1, A2, M1}), true);
    row("an admin promotes", c, admins(A1, {A1, A2, M1}), false);
    row("the owner demotes", c, admins(O, {A1}), true);
    row("an admin demotes another", c, admins(A2, {A2}), false);
    // Even giving up one's own role changes the list of deputies, which is the owner's right.
    // Leaving the group is the way open to a deputy, and that row is allowed.
    row("an admin steps down", c, admins(A2, {A1}), false);

    row("author not a member", c, c.next(X), false);
    Doc same = c;
    // The document already held is no change, so it isn't applied a second time.
    row("same version, same signature", c, same, false);
    Doc byA1 = c;
    byA1.by = A1;
    // Two documents of version 5 compete and the one with the higher author id wins: O is above
    // A1, so it replaces A1's. The next row is the reverse and is refused. Peers that receive both
    // in different orders end up with the same one.
    Doc sameVersionLater = c.next(O, 0);
    row("same version, other signature, later author", byA1, sameVersionLater, true);
    row("same version, other signature, earlier author", c, c.next(A1, 0), false);
    // From version 5 a jump to 21 is allowed and one to 22 is not, so a single document can't push
    // the version far ahead.
    row("step of 16", c, c.next(M1, 16), true);
    row("step of 17", c, c.next(M1, 17), false);
    row("older version", c, c.next(O, -1), false);
    Doc otherId = c.next(O);
    otherId.id = kMid;
    row("another group id", c, otherId, false);
    Doc otherCreator = c.next(O);
    otherCreator.creator = A1;
    row("another creator", c, otherCreator, false);

    Doc noRoles = c.next(M1);
    // Leaves out "owner" and "admins" together. Their absence is no request to change them;
    // otherwise a plain member's document would be refused here.
    noRoles.owner.reset();
    row("no roles keeps owner and admins", c, noRoles, true);
    // Missing roles don't hide a forbidden removal: ranks are read from the current document,
    // where A1 and A2 are both deputies.
    Doc noRolesRemovesAdmin = c.next(A1).without(A2);
    noRolesRemovesAdmin.owner.reset();
    row("no roles, an admin removes an admin", c, noRolesRemovesAdmin, false);
    Doc noInvite = adminsOnly.next(M1);
    noInvite.invite.reset();
    row("no invite keeps the policy", adminsOnly, noInvite, true);
    Doc unknownInvite = adminsOnly.next(M1);
    unknownInvite.invite = QStringLiteral("nobody");
    row("unknown invite keeps the policy", adminsOnly, unknownInvite, true);
    // The rule not stated is still "admins" from the current document, so the member's addition is
    // refused. Reading the gap as "everyone" would let a member get round the rule.
    Doc noInviteAdd = added(noInvite);
    row("no invite, member adds under admins", adminsOnly, noInviteAdd, false);
  }
  void canApply() {
    QFETCH(Doc, current);
    QFETCH(Doc, next);
    QFETCH(bool, allowed);
    Group cur = current.group();
    QCOMPARE(Group::canApply(&cur, next.group(), M2), allowed);
  }

  void pictureHash() {
    QVERIFY(Group::isPictureHash(kHash));
    QVERIFY(!Group::isPictureHash(kHash.toUpper()));
    QVERIFY(!Group::isPictureHash(kHash.left(15)));
    // One digit too many is refused too, so the length must be exactly 16.
    QVERIFY(!Group::isPictureHash(kHash + u'0'));
    QVERIFY(!Group::isPictureHash(QString()));
  }

  // ---- group messages ----

  void messageCreateAndVerify() {
    Identity me = identityOf(5);
    // Comes out in the body as "r":2 and "c":{"a":1}, next to the id of the message reacted to.
    ReactionUpdate rx{kMid2, PeerReactions(2, EmojiCounts{{QStringLiteral("a"), 1}})};
    // Sets every option at once, which no ordinary message would do, to fix the order of all the
    // keys in a single comparison.
    GroupMessage m =
        await(GroupMessage::create(me, kGid, kMid, QStringLiteral("xin chào"),
                                   {.card = ContactCard{A1, QStringLiteral("Lan")},
                                    .file = Json::object({{"name", "a.txt"}, {"size", 3}, {"sha256", "ab"}}),
                                    .forwarded = true,
                                    .mentions = {QStringLiteral("all"), A1},
                                    .pin = kMid2,
                                    .reaction = rx,
                                    .recall = kMid2,
                                    .reply = ReplyRef{.id = kMid2,
                                                      .author = A2,
                                                      .preview = QStringLiteral("q"),
                                                      .kind = QStringLiteral("text"),
                                                      .recalled = true},
                                    .unpin = kMid2}));
    // The reply was created with recalled set to true, but the body has no such key. It is left
    // out when writing, and the message read back below reports false.
    QString expected =
        QStringLiteral(R"({"gid":"%1","id":"%2","author":"%3","ts":1700000000000,"text":"xin chào",)"
                       R"("file":{"name":"a.txt","size":3,"sha256":"ab"},"recall":"%4",)"
                       R"("reply":{"id":"%4","author":"%5","preview":"q","kind":"text"},"mentions":["all","%6"],)"
                       R"("fwd":true,"pin":"%4","unpin":"%4","rx":{"id":"%4","r":2,"c":{"a":1}},)"
                       R"("card":{"uid":"%6","name":"Lan"}})")
            .arg(kGid, kMid, me.id(), kMid2, A2, A1);
    QCOMPARE(m.env().body, expected);
    // With recall, reaction and pin all present, recall decides the kind.
    QCOMPARE(m.kind(), GroupMessageKind::recall);
    auto v = await(GroupMessage::verify(m.env()));
    QVERIFY(v);
    QCOMPARE(v->gid(), kGid);
    QCOMPARE(v->id(), kMid);
    QCOMPARE(v->author(), me.id());
    QCOMPARE(v->tsMs(), 1'700'000'000'000);
    QCOMPARE(v->text(), QStringLiteral("xin chào"));
    QCOMPARE(v->recall(), std::optional<QString>(kMid2));
    QCOMPARE(v->pin(), std::optional<QString>(kMid2));
    QCOMPARE(v->unpin(), std::optional<QString>(kMid2));
    QCOMPARE(v->rx(), std::optional<ReactionUpdate>(rx));
    QCOMPARE(v->card(), std::optional<ContactCard>(ContactCard{A1, QStringLiteral("Lan")}));
    QCOMPARE(v->reply()->preview, QStringLiteral("q"));
    QVERIFY(!v->reply()->recalled);
    QCOMPARE(v->mentions(), (QStringList{QStringLiteral("all"), A1}));
    QVERIFY(v->fwd());
    QCOMPARE(v->file()->value("sha256", std::string()), std::string("ab"));

    GroupMessage plain = await(GroupMessage::create(me, kGid, kMid, QStringLiteral("hi")));
    // Options that aren't set leave no key behind, not even an empty one, so a plain message is
    // just these five keys.
    QCOMPARE(plain.env().body, QStringLiteral(R"({"gid":"%1","id":"%2","author":"%3","ts":1700000000000,"text":"hi"})")
                                   .arg(kGid, kMid, me.id()));
    QCOMPARE(plain.kind(), GroupMessageKind::message);
  }

  void messageParse_data() {
    QTest::addColumn<BodyEdit>("edit");
    QTest::addColumn<QString>("error");
    // One character that takes two UTF-16 code units. It shows which unit the text limit counts
    // in.
    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
    auto row = [](const char* name, BodyEdit e, const char* error) {
      QTest::newRow(name) << e << QString::fromUtf8(error);
    };
    row(
        "plain", [](Json&) {}, "");
    row(
        "8192 code units", [](Json& b) { b["text"] = std::string(8192, 'a'); }, "");
    row(
        "8193 code units", [](Json& b) { b["text"] = std::string(8193, 'a'); }, "Malformed group message");
    // 4096 pairs are 8192 code units, exactly the limit, although they take 16384 bytes in UTF-8.
    // One more letter makes 8193 and is refused.
    row(
        "4096 surrogate pairs", [=](Json& b) { b["text"] = grin.repeated(4096).toStdString(); }, "");
    row(
        "4096 pairs and a letter", [=](Json& b) { b["text"] = (grin.repeated(4096) + u'a').toStdString(); },
        "Malformed group message");
    row(
        "text missing", [](Json& b) { b.erase("text"); }, "Malformed group message");
    row(
        "text number", [](Json& b) { b["text"] = 1; }, "Malformed group message");
    row(
        "gid upper case", [](Json& b) { b["gid"] = kGid.toUpper().toStdString(); }, "Malformed group message");
    row(
        "id missing", [](Json& b) { b.erase("id"); }, "Malformed group message");
    row(
        "author bad", [](Json& b) { b["author"] = "abc"; }, "Malformed group message");
    row(
        "ts fraction", [](Json& b) { b["ts"] = 1.5; }, "Malformed group message");
    row(
        "recall abc", [](Json& b) { b["recall"] = "abc"; }, "Malformed recall");
    // Null counts as absent for "recall", "unpin" and "rx". For "file" it is an error, as a row
    // further down shows.
    row(
        "recall null", [](Json& b) { b["recall"] = nullptr; }, "");
    row(
        "pin bad", [](Json& b) { b["pin"] = "x"; }, "Malformed pin");
    row(
        "unpin number", [](Json& b) { b["unpin"] = 5; }, "Malformed pin");
    row(
        "unpin null", [](Json& b) { b["unpin"] = nullptr; }, "");
    row(
        "rx without c",
        [](Json& b) {
          b["rx"] = Json::object({{"id", kMid.toStdString()}, {"r", 1}});
        },
        "Malformed reaction");
    row(
        "rx string", [](Json& b) { b["rx"] = "x"; }, "Malformed reaction");
    row(
        "rx null", [](Json& b) { b["rx"] = nullptr; }, "");
    // A malformed card or reply is dropped and the message still read, whereas a malformed recall,
    // pin, reaction or file refuses the whole message.
    row(
        "bad card ignored",
        [](Json& b) {
          b["card"] = Json::object({{"uid", "abc"}});
        },
        "");
    row(
        "reply string ignored", [](Json& b) { b["reply"] = "x"; }, "");
    row(
        "file string", [](Json& b) { b["file"] = "x"; }, "Malformed group file");
    row(
        "file null", [](Json& b) { b["file"] = nullptr; }, "Malformed group file");
    row(
        "ts beyond the time range", [](Json& b) { b["ts"] = -8'640'000'000'000'001LL; },
        "Group message time out of range");
  }
  void messageParse() {
    QFETCH(BodyEdit, edit);
    QFETCH(QString, error);
    Json body = baseMessage();
    edit(body);
    Envelope env = signRaw(_k, dump(body), labels::groupMessage);
    QCOMPARE(messageError(env), error);
    // The three ways in must agree: _parse throws, while read and verify give an empty result. The
    // author is _k, who also signs, so verify fails only where parsing does.
    QCOMPARE(GroupMessage::read(env).has_value(), error.isEmpty());
    QCOMPARE(await(GroupMessage::verify(env)).has_value(), error.isEmpty());
  }

  void messageTolerantFields() {
    Json body = baseMessage();
    // The id has the right length but upper-case letters, so the card is dropped.
    body["card"] = Json::object({{"uid", repeatId('b').toUpper().toStdString()}});
    body["reply"] = Json::object({{"id", kMid2.toStdString()}, {"preview", "trích"}, {"recalled", true}});
    // Only "all" and well-formed ids are kept, each once and in order of appearance. The number,
    // the second "all" and "x" go, which leaves two entries.
    body["mentions"] = Json::array({"all", 5, "all", A1.toStdString(), "x"});
    // Only the JSON value true would count; the string does not.
    body["fwd"] = "true";
    GroupMessage m = GroupMessage::_parse(signRaw(_k, dump(body), labels::groupMessage));
    QCOMPARE(m.card(), std::nullopt);
    QVERIFY(m.reply());
    QCOMPARE(m.reply()->preview, QStringLiteral("trích"));  // as if "recalled" were absent
    QVERIFY(!m.reply()->recalled);
    QCOMPARE(m.mentions(), (QStringList{QStringLiteral("all"), A1}));
    QVERIFY(!m.fwd());
    QCOMPARE(m.file(), std::nullopt);
  }

  void messageKinds() {
    auto kindOf = [this](const BodyEdit& edit) {
      Json body = baseMessage();
      edit(body);
      return GroupMessage::_parse(signRaw(_k, dump(body), labels::groupMessage)).kind();
    };
    const Json rx = Json::object({{"id", kMid2.toStdString()}, {"r", 1}, {"c", Json::object({{"a", 1}})}});
    // The pairs settle the precedence: recall comes before reaction, and reaction before pin.
    QCOMPARE(kindOf([&](Json& b) {
               b["rx"] = rx;
               b["recall"] = kMid2.toStdString();
             }),
             GroupMessageKind::recall);
    QCOMPARE(kindOf([&](Json& b) {
               b["rx"] = rx;
               b["pin"] = kMid2.toStdString();
             }),
             GroupMessageKind::reaction);
    // There is no separate kind for unpinning, so code that handles a pin must look at both
    // fields.
    QCOMPARE(kindOf([&](Json& b) { b["unpin"] = kMid2.toStdString(); }), GroupMessageKind::pin);
    // A file doesn't change the kind, and an empty object is enough to pass the parser.
    QCOMPARE(kindOf([&](Json& b) { b["file"] = Json::object(); }), GroupMessageKind::message);
  }

  void messageVerifyRefusals() {
    Envelope good = signRaw(_k, dump(baseMessage()), labels::groupMessage);
    QVERIFY(await(GroupMessage::verify(good)));
    Json otherAuthor = baseMessage();
    otherAuthor["author"] = _other.id.toStdString();
    Envelope forged = signRaw(_k, dump(otherAuthor), labels::groupMessage);
    // read checks only the form, so the named author can't be relied on until verify has tied it
    // to the signing key.
    QVERIFY(GroupMessage::read(forged));            // reads, but
    QVERIFY(!await(GroupMessage::verify(forged)));  // does not verify
    QVERIFY(!await(GroupMessage::verify(signRaw(_k, good.body, labels::group))));
    Envelope tampered = good;
    tampered.body.replace(QStringLiteral("chào"), QStringLiteral("chao"));
    QVERIFY(!await(GroupMessage::verify(tampered)));
    Envelope badPub = good;
    // Valid Base64, but only 3 bytes, too short for a public key. verify must refuse it without
    // throwing.
    badPub.pub = QStringLiteral("AAAA");
    QVERIFY(!await(GroupMessage::verify(badPub)));
    Envelope notJson = signRaw(_k, QStringLiteral("nope"), labels::groupMessage);
    QVERIFY_THROWS_EXCEPTION(json::ParseError, GroupMessage::_parse(notJson));
    QVERIFY(!GroupMessage::read(notJson));
    QVERIFY(!await(GroupMessage::verify(notJson)));
  }
};

QTEST_GUILESS_MAIN(TestGroups)
#include "test_groups.moc"

}  // namespace test_groups
