/*
 * Connects and stops one link a thousand times against a single fake device, then compares the
 * process's open descriptors and threads with the counts taken before the link existed.
 */
#include "device_link.h"

#include "chunk_recorder.h"
#include "fake_device.h"
#include "loopback.h"

#include <gtest/gtest.h>

using namespace testdevice;

namespace {

TEST(LinkStress, ThousandConnectStopCyclesLeaveNothingBehind)
{
    FakeDevice device(Loopback("127.0.1.20"), 64);
    ASSERT_TRUE(device.listening());
    ChunkRecorder recorder;
    const int descriptorsBefore = openDescriptorCount();
    const int threadsBefore = threadCount();
    {
        DeviceLink link;
        link.diagnostics = nullptr;
        for (int cycle = 0; cycle < 1000; ++cycle) {
            ASSERT_TRUE(LinkConnect(Loopback("127.0.1.20").c_str(), &link, ChunkRecorder::record, &recorder))
                << "cycle " << cycle;
            ASSERT_TRUE(device.accept()) << "cycle " << cycle;
            LinkStop(&link);
        }
        // The device still holds the connection it accepted last, which would count as one
        // descriptor too many.
        device.closeConnection();
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    EXPECT_EQ(threadCount(), threadsBefore);
}

} // namespace
