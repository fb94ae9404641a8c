// The text form of values and the value rules that every log line and option
// value relies on.
#include "platform/record.hpp"

#include <gtest/gtest.h>

using namespace pelk::vum::dak::platform;

TEST(TextForm, ScalarsListsAndGroups) {
    struct Case {
        Json value;
        std::string text;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"", ""},
        {42, "42"},
        {-7, "-7"},
        {3.0, "3.0"},
        {3.1, "3.1"},
        {5.1, "5.1"},
        {0.1, "0.1"},
        {100000.0, "100000.0"},
        {1e16, "1e+16"},
        {1.5e-5, "1.5e-05"},
        {0.0001, "0.0001"},
        {-2.5, "-2.5"},
        {nullptr, "None"},
        {true, "True"},
        {false, "False"},
        {Json::array(), "[]"},
        {Json::array({1, 2}), "[1, 2]"},
        {Json::array({"ftp", "sftp"}), "['ftp', 'sftp']"},
        {Json::array({"it's"}), "[\"it's\"]"},
        {Json::array({"both ' and \""}), "['both \\' and \"']"},
        {Json::array({"a\\b\nc\td\re"}), "['a\\\\b\\nc\\td\\re']"},
        {Json::array({nullptr, true, 1.0}), "[None, True, 1.0]"},
        {Json::array({Json::array({"x", 1})}), "[['x', 1]]"},
        {Json{{"k", "v"}, {"n", 1}}, "{'k': 'v', 'n': 1}"},
    };
    for (const auto& c : cases) EXPECT_EQ(textForm(c.value), c.text) << c.value.dump();
    EXPECT_EQ(tupleForm(Json::array({1, "Service01"})), "(1, 'Service01')");
    EXPECT_EQ(tupleForm(Json::array({"0:0[0x100]", "Video", "h264"})), "('0:0[0x100]', 'Video', 'h264')");
    EXPECT_EQ(tupleForm(Json::array({0, -1})), "(0, -1)");
}

TEST(ValueRules, IntegerOfAValue) {
    EXPECT_EQ(integerOf(4), 4);
    EXPECT_EQ(integerOf(4.5), 4);
    EXPECT_EQ(integerOf(-4.9), -4);
    EXPECT_EQ(integerOf("1000"), 1000);
    EXPECT_EQ(integerOf("-12"), -12);
    EXPECT_EQ(integerOf(" 7 "), 7);
    for (const Json& bad :
         {Json("4.5"), Json("12a"), Json(""), Json("-"), Json(nullptr), Json(true), Json::array({1}), Json::object()})
        EXPECT_THROW(integerOf(bad), Error) << bad.dump();
}

TEST(ValueRules, EqualsTrueAndWords) {
    EXPECT_TRUE(equalsTrue(true));
    EXPECT_TRUE(equalsTrue(1));
    EXPECT_TRUE(equalsTrue(1.0));
    for (const Json& no : {Json(false), Json(0), Json(2), Json("true"), Json("True"), Json(nullptr), Json::array()})
        EXPECT_FALSE(equalsTrue(no)) << no.dump();

    EXPECT_TRUE(wordEquals("CPU", "CPU"));
    for (const Json& no : {Json("cpu"), Json("CPU "), Json(" CPU"), Json(1), Json(nullptr), Json::array({"CPU"})})
        EXPECT_FALSE(wordEquals(no, "CPU")) << no.dump();
}

TEST(Records, MissingKeysBadIndicesAndKindsFail) {
    Record r = makeRecord({{"uid", "c1"}, {"pipes", Json::array({Json::object()})}, {"n", nullptr}});
    EXPECT_EQ(at(r, "uid"), "c1");
    EXPECT_TRUE(at(r, "n").is_null());  // a null is present, not missing
    EXPECT_THROW(at(r, "nope"), Error);
    EXPECT_THROW(at(at(r, "pipes"), 1), Error);
    EXPECT_THROW(at(at(r, "uid"), "x"), Error);
    EXPECT_THROW(textOf(at(r, "n")), Error);
    EXPECT_THROW(pointerAt(r, "/pipes/0/name"), Error);
    // Keys keep their order of insertion.
    Json o = Json::object();
    o["z"] = 1;
    o["a"] = 2;
    EXPECT_EQ(o.dump(), R"({"z":1,"a":2})");
}
