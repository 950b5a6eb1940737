/*
 * Tests when boxes share storage and when a write separates them, using a small nested struct as
 * the value. Sharing is checked through sharesStorage and through the address of a stored member.
 * The struct brings its own JSON functions, equality and hash, because the box hands those
 * operations on to its value.
 */
#include "VeltraneKernel/Core/Boxed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using VeltraneKernel::Boxed;

namespace {
struct Inner {
    double level = 0;
    bool operator==(const Inner&) const = default;
};
struct Style {
    std::string name;
    Inner inner;
    bool operator==(const Style&) const = default;
    // Reads the nested object by hand, so Inner needs no JSON functions of its own; encode writes
    // the same shape.
    static Style decode(const VeltraneKernel::JSONNode& n) {
        return Style{n.decode<std::string>("name"), Inner{n.member("inner").decode<double>("level")}};
    }
    void encode(VeltraneKernel::JSONWriter& w) const {
        w.beginObject().field("name", name).key("inner").beginObject().field("level", inner.level).endObject().endObject();
    }
};
}  // namespace

// Hashing the name alone is enough, since equal styles have equal names; styles that differ only
// in level collide.
template <>
struct std::hash<Style> {
    std::size_t operator()(const Style& s) const { return std::hash<std::string>{}(s.name); }
};

TEST(Boxed, CopiesShareUntilWritten) {
    Boxed<Style> a(Style{"a", {1}});
    Boxed<Style> b = a;
    EXPECT_TRUE(a.sharesStorage(b));
    b.setWrappedValue(Style{"b", {2}});
    EXPECT_FALSE(a.sharesStorage(b));
    EXPECT_EQ(a.wrappedValue().name, "a");
    EXPECT_EQ(b.wrappedValue().name, "b");
}

TEST(Boxed, WritingAUniqueBoxKeepsItsStorage) {
    Boxed<Style> a(Style{"a", {1}});
    // value() returns a reference into the storage, so this address identifies it. A write that
    // moved to new storage would change the address.
    const void* before = &a.value(&Style::name);
    a.setWrappedValue(Style{"x", {0}});
    a.update([](Style& s) { s.inner.level = 5; });
    a.set(std::string("y"), &Style::name);
    EXPECT_EQ(&a.value(&Style::name), before);
    EXPECT_EQ(a.wrappedValue(), (Style{"y", {5}}));
}

TEST(Boxed, MemberWritesDetachOnlyTheWrittenBox) {
    Boxed<Style> a(Style{"a", {1}});
    Boxed<Style> b = a;
    // The explicit double& is needed: without it the lambda would return a plain number, which
    // cannot be assigned to.
    b.set(9.0, [](Style& s) -> double& { return s.inner.level; });
    EXPECT_EQ(a.value([](const Style& s) { return s.inner.level; }), 1.0);
    EXPECT_EQ(b.value([](const Style& s) { return s.inner.level; }), 9.0);
    Boxed<Style> c = a;
    c.update([](Style& s) { s.name = "c"; });
    EXPECT_EQ(a.value(&Style::name), "a");
    EXPECT_FALSE(a.sharesStorage(c));
}

TEST(Boxed, ModifyWritesBackEvenWhenAbandoned) {
    Boxed<Style> a(Style{"a", {1}});
    Boxed<Style> shared = a;
    // The change throws after setting the name, and the half-done copy is still written back
    // during unwinding. As the storage is shared at that point, a moves to its own and the other
    // box keeps "a".
    EXPECT_THROW(a.modify([](Style& s) {
        s.name = "half";
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_EQ(a.value(&Style::name), "half");
    EXPECT_EQ(shared.value(&Style::name), "a");
}

TEST(Boxed, EqualityHashingAndJSON) {
    Boxed<Style> a(Style{"s", {1}});
    Boxed<Style> b(Style{"s", {1}});
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.sharesStorage(b));
    EXPECT_EQ(std::hash<Boxed<Style>>{}(a), std::hash<Boxed<Style>>{}(b));

    // A NaN level makes the style unequal even to itself. The copy still compares equal because
    // both boxes hold the same storage, while a separately built box falls through to comparing
    // the values.
    Boxed<Style> nan(Style{"n", {std::nan("")}});
    EXPECT_NE(nan.wrappedValue(), nan.wrappedValue());
    Boxed<Style> copy = nan;
    EXPECT_EQ(nan, copy);
    EXPECT_NE(nan, Boxed<Style>(Style{"n", {std::nan("")}}));

    std::string text = VeltraneKernel::JSONWriter::encodeText(a);
    // The box adds no wrapper of its own to the JSON.
    EXPECT_EQ(text, VeltraneKernel::JSONWriter::encodeText(a.wrappedValue()));
    EXPECT_EQ(text, R"({"name":"s","inner":{"level":1}})");
    EXPECT_EQ(VeltraneKernel::JSONDecoder().decode<Boxed<Style>>(text), a);
}
