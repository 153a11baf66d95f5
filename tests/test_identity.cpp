// Identity on real files in a temporary folder, with the per-user key kept there too.
#include "crypto.h"
#include "data_protection.h"
#include "encoding.h"
#include "files.h"
#include "frames_await.h"
#include "json.h"
#include "wire/identity.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <sys/stat.h>

namespace test_identity {

using framestest::awaitTask;

namespace {

// RFC 8032, section 7.1, test 1.
const QByteArray rfcSeed = QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public key that rfcSeed must produce. Loading tests compare it with a loaded identity to
// prove that the seed survived storage unchanged.
const QByteArray rfcPublic = QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const QByteArray rfcEmptySignature = QByteArray::fromHex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b");
// The id of rfcPublic, written as 40 lowercase hex digits. Changing how ids are derived breaks
// this constant.
const QString rfcId = QStringLiteral("21fe31dfa154a261626bf854046fd2271b7bed4b");

// RFC 7748, section 6.1.
const QByteArray aliceX = QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
// The public half of aliceX. Mailbox keys are a separate X25519 pair and are not derived from the
// signing seed.
const QByteArray alicePublicX = QByteArray::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const QByteArray bobPublicX = QByteArray::fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
// The secret that aliceX and bobPublicX must agree on.
const QByteArray sharedX = QByteArray::fromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

// A file that cannot be opened and an empty file both give an empty array, so a test that must
// tell them apart also checks the folder listing.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folders first, because _file lies two levels below the temporary folder and
// init makes neither level. A failed QVERIFY here marks the test as failed but returns only from
// this helper, so the caller runs on.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

QByteArray fileOf(const Json& object) { return json::dump(object); }

std::string b64(const QByteArray& bytes) { return encoding::base64EncodeStd(bytes); }

// Returns the raw bytes of a Base64 field. A missing field, a value that is not a string and
// invalid Base64 all collapse to an empty array, which then fails the caller's size or content
// comparison.
QByteArray decodedField(const Json& document, const char* key) {
  const auto text = json::getString(document, key);
  if (!text) return {};
  return encoding::base64Decode(*text).value_or(QByteArray());
}

}  // namespace

// Each test works on one identity file below a new temporary folder. The file does not exist when
// a test starts, so a test either lets loadOrCreate make it or plants its own content with
// writeFile first.
class TestIdentity : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> _dir;
  QString _file;

  // Hidden files are included so that a leftover temporary file shows up even if its name starts
  // with a dot. The protection key has its own folder outside the profile and so never appears
  // here.
  QStringList folderEntries() const {
    return QDir(QFileInfo(_file).path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
  }

 private slots:
  // QtTest calls this before each test function and each data row. The key folder has to be
  // redirected before a test loads or protects anything, otherwise the user's real key folder
  // would be used.
  void init() {
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
    dataprotection::setKeyFolderForTesting(_dir->filePath("user-key"));
    _file = _dir->filePath("profile/default/identity.json");
  }

  // Runs after failed tests too. A failed check returns early from its test, so a fault still
  // armed at that point has to be cleared here or it would hit the next test.
  void cleanup() {
    files::clearFaults();
    dataprotection::setKeyFolderForTesting(QString());
    _dir.reset();
  }

  void newIdentityIsCreatedProtectedAndReloads() {
    const Identity created = awaitTask(Identity::loadOrCreate(_file, QStringLiteral("Người dùng")));
    QCOMPARE(created.name(), QStringLiteral("Người dùng"));
    QCOMPARE(created.id(), identity::idFromPublicKey(created.publicKey()));
    QCOMPARE(created.publicKey(), created.signingKeyPair().publicKey);
    QCOMPARE(created.mailboxPublicKey(), created.mailboxKeyPair().publicKey);
    QCOMPARE(created.publicKey().size(), 32);
    QCOMPARE(created.mailboxPublicKey().size(), 32);

    const QByteArray bytes = readFile(_file);
    const Json document = json::parse(bytes);
    // Parsing and dumping again must give the same bytes, which holds only if the file has no
    // extra whitespace.
    QCOMPARE(bytes, fileOf(document));  // compact
    QStringList keys;
    for (auto it = document.begin(); it != document.end(); ++it) keys << QString::fromStdString(it.key());
    // This order is not alphabetical, so it also shows that the document keeps its keys in
    // insertion order.
    QCOMPARE(keys, (QStringList{"seed", "mseed", "name"}));
    QCOMPARE(json::getString(document, "name").value(), QStringLiteral("Người dùng"));
    const QByteArray seed = decodedField(document, "seed");
    const QByteArray mseed = decodedField(document, "mseed");
    // A length of 32 would mean that the bare key had been stored. The unprotect comparisons below
    // then prove that the stored bytes lead back to the keys in memory.
    QVERIFY(seed.size() != 32);
    QVERIFY(mseed.size() != 32);
    QCOMPARE(dataprotection::unprotect(seed), created.signingKeyPair().seed);
    QCOMPARE(dataprotection::unprotect(mseed), created.mailboxKeyPair().privateKey);
    QVERIFY(!bytes.contains(created.signingKeyPair().seed.toBase64()));

    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(_file).constData(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    QCOMPARE(info.st_mode & 0777, 0600u);
    QCOMPARE(folderEntries(), QStringList{"identity.json"});  // no temporary left

    // A different name is passed on purpose. The argument serves only a newly created identity, so
    // the stored name must win.
    const Identity again = awaitTask(Identity::loadOrCreate(_file, QStringLiteral("khác")));
    QCOMPARE(again.id(), created.id());
    QCOMPARE(again.name(), QStringLiteral("Người dùng"));
    QCOMPARE(again.mailboxPublicKey(), created.mailboxPublicKey());
    QCOMPARE(readFile(_file), bytes);  // a protected file is not rewritten
  }

  // Keys of exactly 32 bytes are accepted as unprotected. Loading must use them as they are and
  // also replace them on disk with protected ones, without any call to save.
  void unprotectedKeysAreRewrittenProtected() {
    const QByteArray mailboxKey = crypto::randomBytes(32);
    writeFile(_file, fileOf(Json{{"seed", b64(rfcSeed)}, {"mseed", b64(mailboxKey)}, {"name", "An"}}));
    const Identity loaded = awaitTask(Identity::loadOrCreate(_file, QStringLiteral("x")));
    QCOMPARE(loaded.id(), rfcId);
    QCOMPARE(loaded.publicKey(), rfcPublic);
    QCOMPARE(loaded.mailboxKeyPair().privateKey, mailboxKey);

    const Json document = json::parse(readFile(_file));
    const QByteArray seed = decodedField(document, "seed");
    const QByteArray mseed = decodedField(document, "mseed");
    // Protection adds 32 bytes to the 32-byte key, so a length of 64 tells a wrapped key from a
    // raw one.
    QCOMPARE(seed.size(), 64);
    QCOMPARE(mseed.size(), 64);
    QCOMPARE(dataprotection::unprotect(seed), rfcSeed);
    QCOMPARE(dataprotection::unprotect(mseed), mailboxKey);
    QCOMPARE(json::getString(document, "name").value(), QStringLiteral("An"));
  }

  // The seed is already protected and only the mailbox key is raw, so the decision to rewrite must
  // look at both fields and not at the seed alone.
  void oneUnprotectedKeyIsEnoughToRewrite() {
    const QByteArray mailboxKey = crypto::randomBytes(32);
    writeFile(_file, fileOf(Json{
                         {"seed", b64(dataprotection::protect(rfcSeed))}, {"mseed", b64(mailboxKey)}, {"name", "An"}}));
    awaitTask(Identity::loadOrCreate(_file, QStringLiteral("x")));
    QCOMPARE(decodedField(json::parse(readFile(_file)), "mseed").size(), 64);
  }

  // A file without a mailbox key is valid. The key is generated during loading and must be saved
  // at once, or every start would give the user a different mailbox address; the second load
  // checks this.
  void missingMailboxKeyIsAdded() {
    writeFile(_file, fileOf(Json{{"seed", b64(dataprotection::protect(rfcSeed))}, {"name", "Bình"}}));
    const Identity first = awaitTask(Identity::loadOrCreate(_file, QStringLiteral("x")));
    QCOMPARE(first.id(), rfcId);
    QCOMPARE(first.name(), QStringLiteral("Bình"));
    const Json document = json::parse(readFile(_file));
    QVERIFY(json::member(document, "mseed") != nullptr);
    QCOMPARE(dataprotection::unprotect(decodedField(document, "mseed")), first.mailboxKeyPair().privateKey);

    const Identity second = awaitTask(Identity::loadOrCreate(_file, QStringLiteral("x")));
    QCOMPARE(second.id(), rfcId);
    QCOMPARE(second.mailboxPublicKey(), first.mailboxPublicKey());
  }

  void damagedFileIsRefusedAndLeftUnchanged_data() {
    QTest::addColumn<QByteArray>("bytes");
    const std::string seed = b64(dataprotection::protect(crypto::randomBytes(32)));
    const std::string mseed = b64(dataprotection::protect(crypto::randomBytes(32)));
    // The byte FF never occurs in valid UTF-8, while the JSON around it is well formed.
    QTest::newRow("not UTF-8") << QByteArray("{\"seed\":\"\xff\"}");
    QTest::newRow("not JSON") << QByteArray("seed=abc");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("an array") << QByteArray("[1,2]");
    QTest::newRow("seed missing") << fileOf(Json{{"mseed", mseed}, {"name", "A"}});
    QTest::newRow("seed a number") << fileOf(Json{{"seed", 5}, {"mseed", mseed}, {"name", "A"}});
    QTest::newRow("name missing") << fileOf(Json{{"seed", seed}, {"mseed", mseed}});
    QTest::newRow("name a number") << fileOf(Json{{"seed", seed}, {"mseed", mseed}, {"name", 7}});
    QTest::newRow("mseed a number") << fileOf(Json{{"seed", seed}, {"mseed", 1}, {"name", "A"}});
    // An explicit null is refused, unlike an absent mseed, which is filled in with a new key.
    QTest::newRow("mseed null") << fileOf(Json{{"seed", seed}, {"mseed", nullptr}, {"name", "A"}});
    // Four characters make a complete Base64 group, so the alphabet is what is wrong here, not the
    // length.
    QTest::newRow("bad Base64") << fileOf(Json{{"seed", "%%%%"}, {"mseed", mseed}, {"name", "A"}});
    // A protected key of 64 bytes encodes to 88 characters ending in two fill characters. Cutting
    // two leaves 86 that still carry all the data, so a lenient decoder would accept them.
    QTest::newRow("Base64 without fill") << fileOf(
        Json{{"seed", seed.substr(0, seed.size() - 2)}, {"mseed", mseed}, {"name", "A"}});
    // Random bytes of the same length as a real protected key, so a length check alone cannot
    // catch them.
    QTest::newRow("seed cannot be unwrapped")
        << fileOf(Json{{"seed", b64(crypto::randomBytes(64))}, {"mseed", mseed}, {"name", "A"}});
    QTest::newRow("mseed cannot be unwrapped")
        << fileOf(Json{{"seed", seed}, {"mseed", b64(crypto::randomBytes(40))}, {"name", "A"}});
    QTest::newRow("unwrapped seed of 31 bytes") << fileOf(
        Json{{"seed", b64(dataprotection::protect(crypto::randomBytes(31)))}, {"mseed", mseed}, {"name", "A"}});
    QTest::newRow("unwrapped mseed of 33 bytes") << fileOf(
        Json{{"seed", seed}, {"mseed", b64(dataprotection::protect(crypto::randomBytes(33)))}, {"name", "A"}});
    // One byte short of a raw key. The absent mseed is allowed in itself, so the seed is the
    // reason for refusal.
    QTest::newRow("raw seed of 31 bytes") << fileOf(Json{{"seed", b64(crypto::randomBytes(31))}, {"name", "A"}});
    QTest::newRow("empty seed") << fileOf(Json{{"seed", ""}, {"name", "A"}});
  }
  void damagedFileIsRefusedAndLeftUnchanged() {
    QFETCH(QByteArray, bytes);
    writeFile(_file, bytes);
    QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(Identity::loadOrCreate(_file, QStringLiteral("x"))));
    // Overwriting a damaged file with a fresh identity would destroy whatever could still be
    // recovered from it.
    QCOMPARE(readFile(_file), bytes);
    // This also proves that the file still exists, which the comparison above cannot show for the
    // empty row.
    QCOMPARE(folderEntries(), QStringList{"identity.json"});
  }

  void failedSaveKeepsThePreviousFile_data() {
    QTest::addColumn<int>("op");
    QTest::newRow("write") << static_cast<int>(files::Op::Write);
    QTest::newRow("fsync") << static_cast<int>(files::Op::Fsync);
    QTest::newRow("rename") << static_cast<int>(files::Op::Rename);
  }
  // Each row breaks one step of saving. The old content must survive whichever step fails, and no
  // partly written file may stay behind.
  void failedSaveKeepsThePreviousFile() {
    QFETCH(int, op);
    Identity identity = awaitTask(Identity::loadOrCreate(_file, QStringLiteral("Cũ")));
    const QByteArray before = readFile(_file);
    identity.setName(QStringLiteral("Mới"));
    // Armed only after the first load, because creating the file goes through a save as well. The
    // column holds an int, hence the cast back to the enum.
    files::injectFault({static_cast<files::Op>(op), ENOSPC, QStringLiteral("identity.json"), -1});
    QVERIFY_THROWS_EXCEPTION(files::FileError, awaitTask(identity.save(_file)));
    files::clearFaults();
    QCOMPARE(readFile(_file), before);
    QCOMPARE(folderEntries(), QStringList{"identity.json"});

    // The failed save leaves the object usable: it still holds the new name, and saving it again
    // succeeds once the fault is gone.
    awaitTask(identity.save(_file));
    const Identity renamed = awaitTask(Identity::loadOrCreate(_file, QStringLiteral("x")));
    QCOMPARE(renamed.name(), QStringLiteral("Mới"));
    QCOMPARE(renamed.id(), identity.id());
  }

  // An identity that could not be stored must not be handed out, since the next start would create
  // a different one. The fault stays armed until cleanup.
  void missingFileThatCannotBeCreatedRaises() {
    files::injectFault({files::Op::Rename, EACCES, QString(), -1});
    QVERIFY_THROWS_EXCEPTION(files::FileError, awaitTask(Identity::loadOrCreate(_file, QStringLiteral("x"))));
    QVERIFY(!QFile::exists(_file));
  }

  void knownKeysGiveKnownResults() {
    const Identity known = awaitTask(Identity::fromSeeds(rfcSeed, aliceX, QStringLiteral("RFC")));
    QCOMPARE(known.publicKey(), rfcPublic);
    QCOMPARE(known.id(), rfcId);
    QCOMPARE(known.mailboxPublicKey(), alicePublicX);
    // The published test signs an empty message. Ed25519 signatures are deterministic, so the
    // bytes can be compared directly.
    QCOMPARE(awaitTask(known.sign(QByteArray())), rfcEmptySignature);
    QCOMPARE(awaitTask(known.mailboxSecret(bobPublicX)), sharedX);
    // Both keys must be exactly 32 bytes: first the seed is one short, then the mailbox key is one
    // too long.
    QVERIFY_THROWS_EXCEPTION(std::exception,
                             awaitTask(Identity::fromSeeds(rfcSeed.left(31), aliceX, QStringLiteral("x"))));
    QVERIFY_THROWS_EXCEPTION(std::exception,
                             awaitTask(Identity::fromSeeds(rfcSeed, aliceX + 'x', QStringLiteral("x"))));
  }

  void mailboxSecretsAgree() {
    const Identity a = awaitTask(Identity::generate(QStringLiteral("a")));
    const Identity b = awaitTask(Identity::generate(QStringLiteral("b")));
    QVERIFY(a.id() != b.id());
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    QCOMPARE(awaitTask(a.mailboxSecret(b.mailboxPublicKey())), awaitTask(b.mailboxSecret(a.mailboxPublicKey())));
    QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(a.mailboxSecret(QByteArray(31, 1))));
  }

  void signAndVerify() {
    const Identity a = awaitTask(Identity::generate(QStringLiteral("a")));
    const QByteArray message("tessaro/hello/v1 some bytes");
    const QByteArray signature = awaitTask(a.sign(message));
    QCOMPARE(signature.size(), 64);
    QVERIFY(awaitTask(Identity::verify(message, signature, a.publicKey())));
    // Well-formed input that does not match gives false, here for one added byte and below for
    // another signer's key. Keys or signatures of the wrong length raise CryptoError instead, so
    // callers must handle both outcomes.
    QVERIFY(!awaitTask(Identity::verify(message + 'x', signature, a.publicKey())));
    const Identity b = awaitTask(Identity::generate(QStringLiteral("b")));
    QVERIFY(!awaitTask(Identity::verify(message, signature, b.publicKey())));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError,
                             awaitTask(Identity::verify(message, signature, a.publicKey().left(31))));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError,
                             awaitTask(Identity::verify(message, signature.left(63), a.publicKey())));
  }

  void idsAndCodes() {
    // The first 12 digits are put in upper case and split into groups of four; the other 28 are
    // dropped.
    QCOMPARE(identity::fingerprint(QStringLiteral("0123456789abcdef0123456789abcdef01234567")),
             QStringLiteral("0123-4567-89AB"));
    // The explicit length is needed because the first byte is zero and would end a C string. Each
    // byte gives two digits, so 0A keeps its leading zero.
    QCOMPARE(identity::hexEncode(QByteArray::fromRawData("\x00\x0a\xff", 3)), QStringLiteral("000aff"));
    QCOMPARE(identity::hexEncode(QByteArray()), QString());
    QCOMPARE(identity::idFromPublicKey(rfcPublic), rfcId);
    QVERIFY_THROWS_EXCEPTION(identity::IdentityError, identity::idFromPublicKey(rfcPublic.left(31)));
  }
};

QTEST_GUILESS_MAIN(TestIdentity)
#include "test_identity.moc"

}  // namespace test_identity
