// Common request parameters: what `AppendTo` adds to a form, and
// how the form encoding then carries it.

#include "tolvex/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvex/fileupload.h"

namespace tolvex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(ParamsTest, NothingCalledAddsNothing) {
  const Params params;
  EXPECT_THAT(params.Exp, IsEmpty());
  // Meta is optional, so "no metadata" is an absent map and not an empty one.
  EXPECT_FALSE(params.Meta.has_value());
  FormValues form;
  params.AppendTo(&form);
  EXPECT_TRUE(form.empty());
  EXPECT_EQ(form.Encode(), "");
}

TEST(ParamsTest, MetaComesIntoBeingWithTheFirstAddMeta) {
  Params params;
  // An expansion alone must not create the map.
  params.Expand("customer");
  EXPECT_FALSE(params.Meta.has_value());
  params.AddMeta("k", "v");
  ASSERT_TRUE(params.Meta.has_value());
  EXPECT_THAT(*params.Meta, ElementsAre(Pair("k", "v")));
}

TEST(ParamsTest, AddMetaTwiceWithOneKeyKeepsTheSecondValue) {
  Params params;
  params.AddMeta("order", "1");
  // Replaces "1" in the record itself, before any form is involved, so the form sees one value for
  // the key and not two.
  params.AddMeta("order", "2");
  FormValues form;
  params.AppendTo(&form);
  EXPECT_THAT(form.values(), ElementsAre(Pair("metadata[order]", ElementsAre("2"))));
  EXPECT_EQ(form.Encode(), "metadata%5Border%5D=2");
}

TEST(ParamsTest, RepeatedExpansionsStayInCallOrder) {
  Params params;
  params.Expand("b");
  params.Expand("a");
  params.Expand("b");
  FormValues form;
  params.AppendTo(&form);
  // Expansions share the single key "expand[]" and are kept as a list: nothing is sorted and the
  // second "b" is not dropped.
  EXPECT_THAT(form.values(), ElementsAre(Pair("expand[]", ElementsAre("b", "a", "b"))));
  EXPECT_EQ(form.Encode(), "expand%5B%5D=b&expand%5B%5D=a&expand%5B%5D=b");
}

TEST(ParamsTest, EmptyKeyAndEmptyValueAreAddedLikeAnyOther) {
  Params params;
  params.AddMeta("", "");
  params.Expand("");
  FormValues form;
  params.AppendTo(&form);
  // An empty name leaves just the brackets, "metadata[]", and the empty values still count as
  // entries.
  EXPECT_THAT(form.values(),
              ElementsAre(Pair("expand[]", ElementsAre("")), Pair("metadata[]", ElementsAre(""))));
  EXPECT_EQ(form.Encode(), "expand%5B%5D=&metadata%5B%5D=");
}

TEST(ParamsTest, MetadataKeysAreEscapedOnlyByTheFormEncoding) {
  Params params;
  params.AddMeta("a [b] c", "x y&z");
  // Looks like an escape already, but its percent sign is data: it goes out as %2541, which a
  // server decodes back to %41 and not to "A". It also sorts before the first key, as '%' is a
  // lower byte than 'a'.
  params.AddMeta("%41", "=");
  FormValues form;
  params.AppendTo(&form);
  // Between the brackets, unchanged.
  EXPECT_THAT(form.values(), ElementsAre(Pair("metadata[%41]", ElementsAre("=")),
                                         Pair("metadata[a [b] c]", ElementsAre("x y&z"))));
  // On the wire, the form encoding's escapes and nothing else: keys in
  // ascending byte order.
  EXPECT_EQ(form.Encode(), "metadata%5B%2541%5D=%3D&metadata%5Ba+%5Bb%5D+c%5D=x+y%26z");
}

TEST(ParamsTest, KeysGoInAscendingOrderWhateverTheOrderOfTheCalls) {
  Params params;
  params.Expand("z");
  params.AddMeta("b", "2");
  params.AddMeta("a", "1");
  FormValues form;
  params.AppendTo(&form);
  // "a" was added after "b" but comes out first. The order of calls matters only among values of
  // one key, as with repeated expansions.
  EXPECT_EQ(form.Encode(), "expand%5B%5D=z&metadata%5Ba%5D=1&metadata%5Bb%5D=2");
}

// AppendTo adds to the form and never replaces, so a caller that wants each parameter sent once
// must call it once per form.
TEST(ParamsTest, AppendToTwiceAddsEverythingTwice) {
  Params params;
  params.Expand("a");
  params.AddMeta("k", "v");
  FormValues form;
  params.AppendTo(&form);
  params.AppendTo(&form);
  EXPECT_THAT(form.values(), ElementsAre(Pair("expand[]", ElementsAre("a", "a")),
                                         Pair("metadata[k]", ElementsAre("v", "v"))));
}

TEST(ParamsTest, AppendToKeepsWhatTheFormHeldFirst) {
  Params params;
  params.Expand("mine");
  FormValues form;
  form.Add("expand[]", "theirs");
  form.Add("other", "x");
  params.AppendTo(&form);
  // Values the form already held under the same key stay in front, and unrelated keys are left
  // alone.
  EXPECT_THAT(form.values(), ElementsAre(Pair("expand[]", ElementsAre("theirs", "mine")),
                                         Pair("other", ElementsAre("x"))));
}

// A record can therefore fill several forms in turn, with the same result for each.
TEST(ParamsTest, AppendToLeavesTheRecordUnchanged) {
  Params params;
  params.Expand("a");
  params.AddMeta("k", "v");
  FormValues form;
  params.AppendTo(&form);
  EXPECT_THAT(params.Exp, ElementsAre("a"));
  ASSERT_TRUE(params.Meta.has_value());
  EXPECT_THAT(*params.Meta, ElementsAre(Pair("k", "v")));
}

TEST(ParamsTest, FileUploadParamsActOnTheEmbeddedRecord) {
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.Expand("a");
  params.AddMeta("k", "v");
  // Views the same object as plain Params, which shows that the calls above reached the base
  // record and not a copy.
  const Params& common = params;
  EXPECT_THAT(common.Exp, ElementsAre("a"));
  ASSERT_TRUE(common.Meta.has_value());
  EXPECT_THAT(*common.Meta, ElementsAre(Pair("k", "v")));

  // One form is filled through the derived type and one through the base, so an AppendTo that
  // behaved differently for uploads would make them differ.
  FormValues through_upload, through_common;
  params.AppendTo(&through_upload);
  common.AppendTo(&through_common);
  EXPECT_EQ(through_upload.values(), through_common.values());
  // The purpose and the file are no common parameters.
  EXPECT_EQ(through_upload.Encode(), "expand%5B%5D=a&metadata%5Bk%5D=v");
}

}  // namespace
}  // namespace tolvex
