#include <gtest/gtest.h>

#include "support/plugin_fixture.h"

TEST(Cycle, PublishesOneRecordUnderItsDataId) {
    MeterRig rig;
    fill_meter(*rig.bus);
    rig.cycle();
    auto sent = rig.rec.named("SendSP");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args, (std::vector<std::string>{"5156", "113", "false"}));
    EXPECT_EQ(sent[0].bytes, rig.record_bytes());
}
