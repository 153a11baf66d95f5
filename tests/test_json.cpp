/*
 * Pins down how the program reads and writes JSON: compact output in insertion order, strict
 * integer and member access without conversions, refusal of malformed text, and UTF-16 lengths.
 * json::parse is the reference; the fast reader is held to it by converting its elements to Json
 * and comparing text, values and kinds of number. The slots share no state, and a slot whose name
 * ends in _data supplies the rows for the slot named before that suffix. Nesting limits are tested
 * on both sides of 512 levels.
 */
#include <QTest>

#include <cstdint>
#include <limits>

#include "json.h"
#include "json_fast.h"

// Lets std::string be a test column, as the UTF-16 length rows need; the macro has to stand at
// global scope, outside the namespaces below.
Q_DECLARE_METATYPE(std::string)

namespace test_json {

namespace {

// The kinds of a value's numbers, in document order ("i" signed, "u" unsigned, "f" float);
// a zero counts as unsigned whatever its sign ("-0" and "0" are the same integer).
QByteArray kinds(const Json& value) {
  // Recurses over the values, so object keys leave no trace in the result. Both containers close
  // with "]", but the opening character tells them apart: [0,{"a":-1},1.5] gives "[u{i]f]".
  if (value.is_structured()) {
    QByteArray out = value.is_array() ? "[" : "{";
    for (const Json& member : value) out += kinds(member);
    return out + "]";
  }
  // The order of these tests matters: is_number_integer() is also true for unsigned numbers, so
  // "u" has to be decided before "i". A signed zero is folded into "u" here.
  if (value.is_number_float()) return "f";
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() == 0)) return "u";
  if (value.is_number_integer()) return "i";
  // Strings, booleans and null add nothing; the comparisons of text and value cover them.
  return "";
}

}  // namespace

// Each slot builds its own documents, so slots and rows can be run alone or in another order.
class TestJson : public QObject {
  Q_OBJECT

 private slots:
  void dumpIsCompactInInsertionOrder() {
    Json value = Json::object();
    value["z"] = 1;
    value["a"] = "x";
    value["m"] = Json::array({1, -2, true, nullptr});
    value["o"] = Json::object({{"k", "Tiếng Việt 😀"}});
    const QByteArray expected = "{\"z\":1,\"a\":\"x\",\"m\":[1,-2,true,null],\"o\":{\"k\":\"Tiếng Việt 😀\"}}";
    QCOMPARE(json::dump(value), expected);
    QCOMPARE(json::dumpStd(value), expected.toStdString());

    // Parsing keeps the order of the text, so a document comes back byte for byte.
    const QByteArray text = "{\"b\":1,\"a\":[{\"y\":2,\"x\":3}],\"c\":\"\"}";
    // The keys are unsorted at both levels, so the nested object's order is checked as well.
    QCOMPARE(json::dump(json::parse(text)), text);
  }

  // The byte FF never occurs in UTF-8. Such a string can be stored in a value, so the error
  // surfaces at dump time, as the library's own type_error and not as a ParseError.
  void dumpRefusesIllFormedStrings() {
    Json value = Json::object();
    value["s"] = std::string("\xff");
    QVERIFY_THROWS_EXCEPTION(nlohmann::json::type_error, json::dump(value));
  }

  // Rows sit on both sides of each limit of qint64. Where isInt is false the value column is a
  // filler that the test does not compare.
  void integers_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("isInt");
    QTest::addColumn<qint64>("value");
    QTest::newRow("1") << QByteArray("1") << true << qint64(1);
    QTest::newRow("-1") << QByteArray("-1") << true << qint64(-1);
    QTest::newRow("0") << QByteArray("0") << true << qint64(0);
    QTest::newRow("-0") << QByteArray("-0") << true << qint64(0);
    QTest::newRow("2^63-1") << QByteArray("9223372036854775807") << true << std::numeric_limits<qint64>::max();
    QTest::newRow("-2^63") << QByteArray("-9223372036854775808") << true << std::numeric_limits<qint64>::min();
    // One above the largest qint64, yet it still fits an unsigned 64-bit number, so being stored
    // as an integer is not enough: the range has to be checked too.
    QTest::newRow("2^63") << QByteArray("9223372036854775808") << false << qint64(0);
    QTest::newRow("2^64-1") << QByteArray("18446744073709551615") << false << qint64(0);
    // Fits neither 64-bit type. The text still parses, but the number is not an integer to the
    // getters.
    QTest::newRow("2^64") << QByteArray("18446744073709551616") << false << qint64(0);
    QTest::newRow("-2^63-1") << QByteArray("-9223372036854775809") << false << qint64(0);
    // A whole value does not make an integer: a fraction or an exponent in the text makes the
    // number a float, and it is not converted back.
    QTest::newRow("1.0") << QByteArray("1.0") << false << qint64(0);
    QTest::newRow("1e2") << QByteArray("1e2") << false << qint64(0);
    QTest::newRow("string 1") << QByteArray("\"1\"") << false << qint64(0);
    QTest::newRow("true") << QByteArray("true") << false << qint64(0);
    QTest::newRow("null") << QByteArray("null") << false << qint64(0);
    QTest::newRow("array") << QByteArray("[1]") << false << qint64(0);
  }

  // isInt, asInt and getInt have to agree on each row: a number is either read exactly or not at
  // all, never clamped or rounded.
  void integers() {
    QFETCH(QByteArray, text);
    QFETCH(bool, isInt);
    QFETCH(qint64, value);
    const Json parsed = json::parse(text);
    QCOMPARE(json::isInt(parsed), isInt);
    const auto read = json::asInt(parsed);
    QCOMPARE(read.has_value(), isInt);
    if (isInt) QCOMPARE(*read, value);

    // The same through an object member.
    const Json object = json::parse("{\"n\":" + text + "}");
    const auto member = json::getInt(object, "n");
    QCOMPARE(member.has_value(), isInt);
    if (isInt) QCOMPARE(*member, value);
  }

  // Numbers set in code keep the C++ type they were given, without passing through the parser. An
  // unsigned 5 must count as an integer, an unsigned 2^64-1 must not, and 3.0 stays a float.
  void integersBuiltInCode() {
    QVERIFY(json::isInt(Json(std::uint64_t{5})));
    QVERIFY(!json::isInt(Json(std::numeric_limits<std::uint64_t>::max())));
    QCOMPARE(json::asInt(Json(std::numeric_limits<qint64>::min())), std::numeric_limits<qint64>::min());
    QVERIFY(!json::isInt(Json(3.0)));
  }

  void typedMembers_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("type");  // the one getter that answers, or "" for none
    QTest::newRow("int") << QStringLiteral("i") << QStringLiteral("int");
    QTest::newRow("string") << QStringLiteral("s") << QStringLiteral("string");
    QTest::newRow("empty string") << QStringLiteral("e") << QStringLiteral("string");
    QTest::newRow("bool") << QStringLiteral("b") << QStringLiteral("bool");
    QTest::newRow("float") << QStringLiteral("f") << QString();
    QTest::newRow("null") << QStringLiteral("n") << QString();
    QTest::newRow("object") << QStringLiteral("o") << QStringLiteral("object");
    QTest::newRow("array") << QStringLiteral("a") << QStringLiteral("array");
    QTest::newRow("missing") << QStringLiteral("x") << QString();
  }

  // One object holds a member of each kind, and each row asks every getter for the same key. A
  // single getter may answer at most: the float 1.5 is not truncated by getInt, and an empty
  // string or false still counts as present.
  void typedMembers() {
    QFETCH(QString, key);
    QFETCH(QString, type);
    const Json object = json::parse(R"({"i":5,"s":"Việt","e":"","b":false,"f":1.5,"n":null,"o":{"k":1},"a":[1]})");
    const std::string k = key.toStdString();
    QCOMPARE(json::getInt(object, k).has_value(), type == "int");
    QCOMPARE(json::getString(object, k).has_value(), type == "string");
    QCOMPARE(json::getBool(object, k).has_value(), type == "bool");
    QCOMPARE(json::getObject(object, k) != nullptr, type == "object");
    QCOMPARE(json::getArray(object, k) != nullptr, type == "array");
    // member() tells a member that is null from one that is missing: for "n" it returns a pointer,
    // for "x" nullptr, although the typed getters answer neither.
    QCOMPARE(json::member(object, k) != nullptr, key != "x");
  }

  void typedMemberValues() {
    const Json object = json::parse(R"({"s":"Tiếng Việt 😀","b":false,"o":{"k":1}})");
    QCOMPARE(json::getString(object, "s"), QStringLiteral("Tiếng Việt 😀"));
    QCOMPARE(json::getBool(object, "b"), false);
    // getObject gives a pointer, so it has to be checked before use where the member may be
    // absent; here the document is fixed.
    QCOMPARE(json::getInt(*json::getObject(object, "o"), "k"), qint64(1));
  }

  // The key "0" would be a valid index into [1,2]; it must not be taken for one. Non-objects give
  // an empty answer instead of throwing.
  void membersOfNonObjects() {
    for (const char* text : {"[1,2]", "\"s\"", "3", "null"}) {
      const Json value = json::parse(text);
      QVERIFY(json::member(value, "0") == nullptr);
      QVERIFY(!json::getInt(value, "0").has_value());
      QVERIFY(!json::getString(value, "0").has_value());
      QVERIFY(!json::getBool(value, "0").has_value());
      QVERIFY(json::getObject(value, "0") == nullptr);
      QVERIFY(json::getArray(value, "0") == nullptr);
    }
  }

  // Members added to a message keep their order after its own; a non-object adds nothing.
  void addMembers() {
    Json message = json::parse(R"({"t":"msg","id":"1"})");
    json::addMembers(message, json::parse(R"({"reply":{"id":"0"},"fwd":true})"));
    QCOMPARE(json::dump(message), QByteArray(R"({"t":"msg","id":"1","reply":{"id":"0"},"fwd":true})"));
    // Both calls must leave the message exactly as the first call made it, hence the same expected
    // text again.
    json::addMembers(message, json::parse("null"));
    json::addMembers(message, json::parse("[1]"));
    QCOMPARE(json::dump(message), QByteArray(R"({"t":"msg","id":"1","reply":{"id":"0"},"fwd":true})"));
  }

  // The utf8 column separates ill-formed bytes from ill-formed JSON, since the error message has
  // to say which of the two it was.
  void parseRefuses_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("utf8");  // the message names UTF-8
    QTest::newRow("lone FF") << QByteArray("\xff") << true;
    QTest::newRow("FF in string") << QByteArray("{\"a\":\"\xff\"}") << true;
    QTest::newRow("lone continuation") << QByteArray("\"\x80\"") << true;
    QTest::newRow("overlong slash") << QByteArray("\"\xc0\xaf\"") << true;
    QTest::newRow("overlong three byte") << QByteArray("\"\xe0\x80\xaf\"") << true;
    QTest::newRow("surrogate") << QByteArray("\"\xed\xa0\x80\"") << true;
    QTest::newRow("above U+10FFFF") << QByteArray("\"\xf4\x90\x80\x80\"") << true;
    // This text breaks two rules, a cut-off character and an unclosed string; the message must
    // name the encoding.
    QTest::newRow("truncated") << QByteArray("\"\xe1\x80") << true;
    QTest::newRow("truncated at end") << QByteArray("\"a\xf0\x9f\x98") << true;
    QTest::newRow("F5 lead") << QByteArray("\"\xf5\x80\x80\x80\"") << true;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("open brace") << QByteArray("{") << false;
    QTest::newRow("trailing comma") << QByteArray("[1,]") << false;
    QTest::newRow("single quotes") << QByteArray("{'a':1}") << false;
    QTest::newRow("trailing garbage") << QByteArray("{} x") << false;
    QTest::newRow("two values") << QByteArray("{}{}") << false;
    QTest::newRow("bare word") << QByteArray("nul") << false;
    // The bytes here are plain ASCII, so this is a fault of the escape, not of the UTF-8.
    QTest::newRow("lone surrogate escape") << QByteArray("\"\\ud800\"") << false;
    QTest::newRow("raw control char") << QByteArray("\"a\nb\"") << false;
    // The explicit length keeps the NUL in the text; without it the array would end at "{}", which
    // is valid.
    QTest::newRow("nul byte") << QByteArray("{}\0", 3) << false;
    QTest::newRow("comment") << QByteArray("{} // x") << false;
    QTest::newRow("nested too deeply") << QByteArray(100000, '[') + QByteArray(100000, ']') << false;
  }

  void parseRefuses() {
    QFETCH(QByteArray, text);
    QFETCH(bool, utf8);
    try {
      json::parse(text);
      QFAIL("parse accepted the text");
    } catch (const json::ParseError& error) {
      const QString message = QString::fromUtf8(error.what());
      // The message has to stay short whatever the input, even for the row of 200,000 brackets.
      QVERIFY2(!message.isEmpty() && message.size() < 80, qPrintable(message));
      QCOMPARE(message.contains("UTF-8"), utf8);
    }
    // tryParse reports the same refusal as an empty result instead of an exception.
    QVERIFY(!json::tryParse(text).has_value());
    // Nor does the fast reader vouch for it, as one document or as elements apart.
    const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
    QVERIFY(!json::FastReader().read(view));
    QVERIFY(!json::FastReader(json::FastReader::Nesting::elementsApart).read(view));
  }

  void parseAccepts() {
    QCOMPARE(json::parse("\"Tiếng Việt 😀\"").get<std::string>(), std::string("Tiếng Việt 😀"));
    QCOMPARE(json::parse("\"\\ud83d\\ude00\"").get<std::string>(), std::string("😀"));
    // Brackets inside strings are not nesting.
    const QByteArray brackets = "[\"" + QByteArray(2000, '[') + "\\\"{\"]";
    // The string also holds an escaped quote followed by "{". A depth count that took \" for the
    // end of the string would go wrong here.
    QVERIFY(json::tryParse(brackets).has_value());
    // Deep but bounded nesting is fine.
    QVERIFY(json::tryParse(QByteArray(512, '[') + QByteArray(512, ']')).has_value());
    // 512 levels are the last accepted depth, so one more is refused.
    QVERIFY(!json::tryParse(QByteArray(513, '[') + QByteArray(513, ']')).has_value());
    QVERIFY(json::tryParse(QByteArray(" {\"a\" : [ 1 , 2 ] }\n")).has_value());
  }

  // What the fast reader vouches for, json::parse accepts and reads to the same value (the
  // same members in the same order, the same kinds of number); the compact text this
  // program writes is vouched for.
  void fastReaderReadsAsParseDoes_data() {
    // A false row says only that the fast reader declines, not that json::parse must refuse: 2^64
    // is declined here, though the integer rows above parse it.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("vouched");
    QTest::newRow("item") << QByteArray(R"({"id":"a","peer":"b","out":true,"ts":1600000000000,"text":"chào 😀"})")
                          << true;
    // Covers the ends of both 64-bit ranges and both zeros. 1e-400 is too small for a double and
    // is still vouched for, while 1e400 below is too large and is not.
    QTest::newRow("numbers") << QByteArray(
                                    "[0,-0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615,"
                                    "-9223372036854775808,1.5,-0.0,1e300,1e-400,2.5E-3]")
                             << true;
    QTest::newRow("escapes")
        << QByteArray("[\"\\u0000\",\"\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"\\u00e9\\ud83d\\ude00\",\"\\uFFFF\"]") << true;
    // Which value wins and where the key stands must match what json::parse does, also when the
    // repeated values differ in type.
    QTest::newRow("repeated keys") << QByteArray(R"({"a":1,"b":2,"a":{"x":[3]},"a":4})") << true;
    QTest::newRow("escaped key") << QByteArray("{\"\\u0061\":1,\"a\":2}") << true;
    QTest::newRow("white space") << QByteArray(" {\"a\" : [ 1 , 2 ] }\n") << true;
    QTest::newRow("scalars") << QByteArray("\"s\"") << true;
    QTest::newRow("empty containers") << QByteArray("[{},[],\"\"]") << true;
    // 511 arrays around one object make 512 levels; the last row has 512 arrays and so 513.
    QTest::newRow("512 deep") << QByteArray(511, '[') + "{}" + QByteArray(511, ']') << true;
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf[1]") << false;
    QTest::newRow("raw tab in string") << QByteArray("[\"a\tb\"]") << false;
    QTest::newRow("raw line feed in string") << QByteArray("[\"a\nb\"]") << false;
    QTest::newRow("raw NUL in string") << QByteArray("[\"a\0b\"]", 7) << false;
    QTest::newRow("lone low surrogate") << QByteArray("[\"\\udc00\"]") << false;
    QTest::newRow("surrogates reversed") << QByteArray("[\"\\ude00\\ud83d\"]") << false;
    QTest::newRow("high surrogate alone") << QByteArray("[\"\\ud83dx\"]") << false;
    QTest::newRow("bad escape") << QByteArray("[\"\\x\"]") << false;
    QTest::newRow("leading zero") << QByteArray("[01]") << false;
    QTest::newRow("infinite") << QByteArray("[1e400]") << false;
    QTest::newRow("beyond 64 bits") << QByteArray("[18446744073709551616]") << false;
    QTest::newRow("beyond -2^63") << QByteArray("[-9223372036854775809]") << false;
    QTest::newRow("overlong UTF-8") << QByteArray("[\"\xc0\xaf\"]") << false;
    QTest::newRow("encoded surrogate") << QByteArray("[\"\xed\xa0\x80\"]") << false;
    QTest::newRow("513 deep") << QByteArray(512, '[') + "{}" + QByteArray(512, ']') << false;
  }
  void fastReaderReadsAsParseDoes() {
    QFETCH(QByteArray, text);
    QFETCH(bool, vouched);
    json::FastReader reader;
    const std::optional<json::Element> root = reader.read(std::string_view(text.constData(), text.size()));
    const std::optional<Json> strict = json::tryParse(text);
    QCOMPARE(root.has_value(), vouched);
    // Declined text has nothing to compare. From here on json::parse must have accepted the text
    // too.
    if (!root) return;
    QVERIFY(strict);
    const Json fast = json::toJson(*root);
    QCOMPARE(json::dump(fast), json::dump(*strict));
    QVERIFY(fast == *strict);
    // Equality and the dumped text can't tell a signed 1 from an unsigned 1, so the kinds are
    // compared separately.
    QCOMPARE(kinds(fast), kinds(*strict));
  }

  // Elements read apart may each nest as deep as a document: the array around them is one
  // level more.
  void fastReaderOfElementsApart() {
    // 511 arrays and the object inside make 512 levels, the most a document may have; the next
    // line adds one.
    const QByteArray deepest = QByteArray(511, '[') + "{}" + QByteArray(511, ']');
    const QByteArray deeper = "[" + deepest + "]";
    json::FastReader apart(json::FastReader::Nesting::elementsApart);
    int elements = 0;
    json::forEachArrayElement("[" + deepest + "," + deepest + "]", [&](const Json&) { ++elements; });
    QCOMPARE(elements, 2);
    // The whole text is 513 levels deep, but each element has 512, so a reader of elements apart
    // takes it, as forEachArrayElement did above.
    QVERIFY(apart.read(("[" + deepest + "," + deepest + "]").toStdString()));
    QVERIFY_THROWS_EXCEPTION(json::ParseError, json::forEachArrayElement("[" + deeper + "]", [](const Json&) {}));
    QVERIFY(!apart.read(("[" + deeper + "]").toStdString()));
    // A reader keeps its limit from one text to the next, whatever their sizes.
    QVERIFY(apart.read(std::string(3 << 20, ' ') + "[1]"));
    // The same reader has just read over 3 MiB of text; its depth limit must not have grown with
    // that.
    QVERIFY(!apart.read(("[" + deeper + "]").toStdString()));
    // A default reader counts the outer array too, which makes 513 levels.
    QVERIFY(!json::FastReader().read(("[" + deepest + "]").toStdString()));
  }

  // Lengths are in UTF-16 code units, not bytes or visible characters.
  void utf16Length_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<qsizetype>("length");
    QTest::newRow("empty") << std::string() << qsizetype(0);
    QTest::newRow("ascii") << std::string("hello world") << qsizetype(11);
    QTest::newRow("vietnamese") << std::string("Tiếng Việt có dấu") << qsizetype(17);
    // V, i, e, two combining marks and t make 6 units from 8 bytes; the marks are counted, not
    // composed.
    QTest::newRow("decomposed") << std::string("Vie\xcc\x82\xcc\x81t") << qsizetype(6);
    QTest::newRow("emoji") << std::string("😀") << qsizetype(2);
    // a, b and ế take one unit each, the two emoji and the skin tone... two each: 3 + 6 = 9.
    QTest::newRow("mixed") << std::string("a😀bế👍🏽") << qsizetype(9);
    QTest::newRow("cjk") << std::string("中文") << qsizetype(2);
    QTest::newRow("nul") << std::string("a\0b", 3) << qsizetype(3);
  }

  // The length worked out from UTF-8 has to equal the size of the converted QString, and the
  // QString overload has to agree with both.
  void utf16Length() {
    QFETCH(std::string, text);
    QFETCH(qsizetype, length);
    QCOMPARE(json::utf16Length(text), length);
    QCOMPARE(json::toQString(text).size(), length);
    QCOMPARE(json::utf16Length(json::toQString(text)), length);
  }

  void qtStringConversions() {
    const QString text = QStringLiteral("Tiếng Việt 😀");
    QCOMPARE(json::toQString(json::toStd(text)), text);
    QCOMPARE(json::toStd(text), std::string("Tiếng Việt 😀"));
  }
};

// Runs the slots without creating an application object, so tests added here can't rely on an
// event loop.
QTEST_APPLESS_MAIN(TestJson)
#include "test_json.moc"

}  // namespace test_json
