// Write: only a whole scalar of the variable's own type to a writable gateway variable becomes
// a command; the node keeps its value.

#include "space_fixture.h"

namespace orv::ua::test {
namespace {

// One item of a write request. write() encodes it field by field in this order, and the attribute
// defaults to Value.
struct WriteValue {
  NodeId node;
  uint32_t attribute = id::ValueAttr;
  UaString range;
  DataValue value;
};

// Builds a DataValue with only the value present, with no status or timestamps.
DataValue holding(Variant v) {
  DataValue d;
  d.has_value = true;
  d.value = std::move(v);
  return d;
}

class WriteTest : public SpaceTest {
 protected:
  // Encodes the items as a write request, runs write_service with a callback that appends to
  // commands, and decodes one status code per item. results stays empty when the service refuses
  // the whole request.
  uint32_t write(const std::vector<WriteValue>& items, std::vector<uint32_t>& results) {
    uint32_t s = call(
        [&](Decoder& in, Encoder& out) {
          return write_service(space, in, out, [&](int32_t i, double v) {
            commands.push_back({i, v});
          });
        },
        [&](Encoder& e) {
          e.length(static_cast<int32_t>(items.size()));
          for (const WriteValue& w : items) {
            e.node_id(w.node);
            e.u32(w.attribute);
            e.string(w.range);
            e.data_value(w.value);
          }
        });
    results.clear();
    if (s == status::Good) {
      Decoder d(body);
      int32_t n = d.length();
      for (int32_t i = 0; i < n; ++i) results.push_back(d.status_code());
      // The second length read is the response's diagnostic info array, which must be empty.
      EXPECT_EQ(d.length(), 0);
      EXPECT_EQ(d.remaining(), 0u);
    }
    return s;
  }

  // Collects commands across calls; each test clears it where it needs a fresh list.
  std::vector<Write> commands;
};

// Each case is a one-item request. Only its status code, never the service result, says whether a
// command is sent. Write access is what counts, so the write-only Setpoint is accepted. Types must
// match exactly, so int32 to Boolean and double or int64 to Int32 are refused even when the value
// fits. Any non-empty index range, well-formed or not, is a type mismatch. A Value write to a
// folder, or an attribute the node class lacks, gives BadAttributeIdInvalid; another attribute the
// class has gives BadNotWritable.
TEST_F(WriteTest, RulesOfAWrite) {
  struct Case {
    const char* what;
    WriteValue w;
    uint32_t status;
    std::optional<Write> command;
  };
  const Case cases[] = {
      {"boolean",
       {ns1(2), id::ValueAttr, {}, holding(Variant::of(true))},
       status::Good,
       Write{2, 1}},
      {"boolean false",
       {ns1(2), id::ValueAttr, {}, holding(Variant::of(false))},
       status::Good,
       Write{2, 0}},
      {"int32",
       {ns1(4), id::ValueAttr, {}, holding(Variant::of(int32_t{-17}))},
       status::Good,
       Write{4, -17}},
      {"empty range is the whole value",
       {ns1(4), id::ValueAttr, UaString(""), holding(Variant::of(int32_t{8}))},
       status::Good,
       Write{4, 8}},
      {"read-only",
       {ns1(3), id::ValueAttr, {}, holding(Variant::of(1.5))},
       status::BadNotWritable,
       std::nullopt},
      {"no access",
       {ns1(5), id::ValueAttr, {}, holding(Variant::of(1.5))},
       status::BadNotWritable,
       std::nullopt},
      {"other attribute",
       {ns1(2), id::DisplayNameAttr, {}, holding(Variant::of(LocalizedText{}))},
       status::BadNotWritable,
       std::nullopt},
      {"attribute of another class",
       {ns1(2), id::IsAbstractAttr, {}, holding(Variant::of(true))},
       status::BadAttributeIdInvalid,
       std::nullopt},
      {"standard node",
       {ns0(id::Server_ServiceLevel), id::ValueAttr, {}, holding(Variant::of(uint8_t{1}))},
       status::BadNotWritable,
       std::nullopt},
      {"folder",
       {ns1(80001), id::ValueAttr, {}, holding(Variant::of(true))},
       status::BadAttributeIdInvalid,
       std::nullopt},
      {"unknown",
       {ns1(77), id::ValueAttr, {}, holding(Variant::of(true))},
       status::BadNodeIdUnknown,
       std::nullopt},
      {"index range",
       {ns1(4), id::ValueAttr, UaString("0"), holding(Variant::of(int32_t{1}))},
       status::BadTypeMismatch,
       std::nullopt},
      {"malformed index range",
       {ns1(4), id::ValueAttr, UaString("zz"), holding(Variant::of(int32_t{1}))},
       status::BadTypeMismatch,
       std::nullopt},
      {"int32 to boolean",
       {ns1(2), id::ValueAttr, {}, holding(Variant::of(int32_t{1}))},
       status::BadTypeMismatch,
       std::nullopt},
      {"double to int32",
       {ns1(4), id::ValueAttr, {}, holding(Variant::of(2.0))},
       status::BadTypeMismatch,
       std::nullopt},
      {"int64 to int32",
       {ns1(4), id::ValueAttr, {}, holding(Variant::of(int64_t{2}))},
       status::BadTypeMismatch,
       std::nullopt},
      {"array",
       {ns1(2), id::ValueAttr, {}, holding(Variant::array_of(BuiltinType::Boolean, {Value(true)}))},
       status::BadTypeMismatch,
       std::nullopt},
      {"null variant",
       {ns1(2), id::ValueAttr, {}, holding(Variant{})},
       status::BadTypeMismatch,
       std::nullopt},
      {"no value", {ns1(2), id::ValueAttr, {}, DataValue{}}, status::BadTypeMismatch, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    commands.clear();
    std::vector<uint32_t> r;
    // A bad item never fails the request as a whole, so the service result is asserted Good for
    // every case.
    ASSERT_EQ(write({c.w}, r), status::Good);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], c.status);
    // The command count is checked first, so a refused item that still sent a command fails here.
    ASSERT_EQ(commands.size(), c.command ? 1u : 0u);
    if (c.command) {
      EXPECT_EQ(commands[0], *c.command);
    }
  }
}

// Switch is set to false, and a Good write of true still reads back false: the write reaches only
// the command callback, never the stored value.
TEST_F(WriteTest, TheNodeKeepsItsValueAndADoubleGoesOutAsItIs) {
  space.set_value(2, 0, 0, DateTime{kT0}, DateTime{kT0});
  std::vector<uint32_t> r;
  ASSERT_EQ(write({{ns1(2), id::ValueAttr, {}, holding(Variant::of(true))}}, r), status::Good);
  EXPECT_EQ(read_one(ns1(2), id::ValueAttr).value.scalar, Value(false));

  // A write-only Double variable is added so that doubles can be seen going out unchanged, even
  // one as tiny as -1e-300.
  ASSERT_TRUE(space.add_variable(6, 80001, VarType::Double, kAccessWrite, "Out"));
  ASSERT_EQ(write({{ns1(6), id::ValueAttr, {}, holding(Variant::of(-1e-300))},
                   {ns1(3), id::ValueAttr, {}, holding(Variant::of(2.0))},
                   {ns1(6), id::ValueAttr, {}, holding(Variant::of(4.5))}},
                  r),
            status::Good);
  // Items are answered in request order, and the refused read-only item in the middle does not
  // stop the item after it.
  EXPECT_EQ(r, (std::vector<uint32_t>{status::Good, status::BadNotWritable, status::Good}));
  // The first command is the earlier boolean write, because commands is not cleared between the
  // two requests.
  EXPECT_EQ(commands, (std::vector<Write>{{2, 1}, {6, -1e-300}, {6, 4.5}}));
}

TEST_F(WriteTest, ARequestThatBreaksHalfwaySendsNothing) {
  std::string full;
  {
    Encoder e(full);
    e.length(2);
    for (int i = 0; i < 2; ++i) {
      e.node_id(ns1(2));
      e.u32(id::ValueAttr);
      e.null_string();
      e.data_value(holding(Variant::of(true)));
    }
  }
  // Every proper prefix of the valid two-item request, the empty one included, must throw
  // DecodeError. A cut inside the second item shows that the first item's command is still not
  // sent, since check_writes decodes everything before any command runs.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    std::string out;
    Decoder in(std::string_view(full).substr(0, cut));
    Encoder enc(out);
    EXPECT_THROW(write_service(space, in, enc,
                               [&](int32_t i, double v) {
                                 commands.push_back({i, v});
                               }),
                 DecodeError)
        << cut;
  }
  EXPECT_TRUE(commands.empty());

  std::vector<uint32_t> r;
  // An empty item list is refused as a whole with BadNothingToDo, so results stays empty.
  EXPECT_EQ(write({}, r), status::BadNothingToDo);
  // 50001 otherwise valid items are over the limit the service enforces, so the whole request is
  // refused and none of them sends a command.
  std::vector<WriteValue> many(50001, {ns1(2), id::ValueAttr, {}, holding(Variant::of(true))});
  EXPECT_EQ(write(many, r), status::BadTooManyOperations);
  EXPECT_TRUE(commands.empty());
}

}  // namespace
}  // namespace orv::ua::test
