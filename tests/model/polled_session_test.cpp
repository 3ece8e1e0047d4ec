// Polled conversions and the calibrations against the unit model.
#include <numeric>

#include "session.h"

namespace adq::test {
namespace {

TEST(PolledSession, ReadingsAgreeWithTheInput) {
    Session s({"--input", "3=dc,level=1234.5,noise=1"});
    DeviceBlock block = FastBlock();
    block.Channel = 3;
    ASSERT_EQ(SignOn(s.link, &block), 1);
    struct Case {
        int16_t wordLength, polarity, gain;
        double mv;
    };
    const Case cases[] = {
        {3, 0, 1, 1234.5}, {3, 1, 1, 1234.5}, {2, 0, 1, 1234.5}, {2, 1, 1, 1234.5}, {3, 0, 2, 2469.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "word " << c.wordLength << ", polarity " << c.polarity << ", gain "
                                        << c.gain);
        block.WordLength = c.wordLength;
        block.Polarity = c.polarity;
        block.Gain = 1;
        ASSERT_EQ(SendADMode(s.link, &block), 1);
        block.Gain = c.gain;
        ASSERT_EQ(SysCal(s.link, &block), 1);
        EXPECT_EQ(+block.Gain, c.gain);
        ASSERT_EQ(SetChanCode(s.link, &block), 1);
        std::vector<double> mv;
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(GetConversion(s.link, &block), 1) << "error code " << block.ErrorCode;
            mv.push_back(block.Millivolts);
        }
        // 1 mV rms at the input, times the gain; 5 sigma for one reading, and
        // the mean of 40 well within 1 mV.
        const double mean = std::accumulate(mv.begin(), mv.end(), 0.0) / static_cast<double>(mv.size());
        EXPECT_NEAR(mean, c.mv, 1.0 * c.gain);
        for (double v : mv) EXPECT_NEAR(v, c.mv, 5.0 * c.gain + kWordSlack);
    }
    EXPECT_EQ(GetCheckSum(s.link), 1) << "every byte the unit sent arrived";
}

// A reading waits for the unit's averaging at its rate: the reply time-out
// the library derives from the block covers it at every setting.
TEST(PolledSession, AveragingAndRateWithinTheReplyTimeOut) {
    struct Case {
        float rate;
        uint32_t averaging;
    };
    Session s({"--input", "0=dc,level=2000"});
    DeviceBlock block = FastBlock();
    ASSERT_EQ(SignOn(s.link, &block), 1);
    for (const Case c : {Case{19531.25f, 1}, Case{10.0f, 1}, Case{10.0f, 16}, Case{100.0f, 128}, Case{9.54f, 32}}) {
        SCOPED_TRACE(testing::Message() << c.rate << "/s, averaging " << c.averaging);
        block.SampleRate = c.rate;
        block.RemoteAveraging = c.averaging;
        ASSERT_EQ(SendADMode(s.link, &block), 1);
        ASSERT_EQ(RemoteAvg(s.link, &block), 1);
        const double t0 = s.line.Seconds();
        ASSERT_EQ(GetConversion(s.link, &block), 1) << "error code " << block.ErrorCode;
        EXPECT_NEAR(block.Millivolts, 2000.0, 0.01);
        EXPECT_GE(s.line.Seconds() - t0, c.averaging / static_cast<double>(block.SampleRate));
    }
}

// Offset and full-scale calibration on an input, then readings against it:
// its zero reads 0 and its full scale 5000 mV (24-bit unipolar).
TEST(PolledSession, CalibrationsMoveTheZeroAndTheScale) {
    Session s({"--input", "0=dc,level=400", "--input", "1=dc,level=2400", "--input", "2=dc,level=1400"});
    DeviceBlock block = FastBlock();
    ASSERT_EQ(SignOn(s.link, &block), 1);
    auto read = [&](int16_t channel) {
        block.Channel = channel;
        EXPECT_EQ(SetChanCode(s.link, &block), 1);
        EXPECT_EQ(GetConversion(s.link, &block), 1) << "error code " << block.ErrorCode;
        return block.Millivolts;
    };
    EXPECT_NEAR(read(2), 1400.0, 0.01);
    block.Channel = 0;
    ASSERT_EQ(OffsetCal(s.link, &block), 1);
    block.Channel = 1;
    ASSERT_EQ(FullScaleCal(s.link, &block), 1);
    EXPECT_NEAR(read(0), 0.0, 0.01);
    EXPECT_NEAR(read(2), 2500.0, 0.01);
    EXPECT_NEAR(read(1), 5000.0, 0.01);
    // The system calibration goes back to the unit's own references.
    ASSERT_EQ(SysCal(s.link, &block), 1);
    EXPECT_NEAR(read(2), 1400.0, 0.5);
}

// After a change of input or filter the unit's filter settles before its
// readings hold the new input. The unit holds a reading back for the faster
// filters' settling, not for the slowest: FilterDelay waits long enough for
// every filter.
TEST(PolledSession, FilterDelayCoversTheSettling) {
    for (const int16_t filter : {ADQ32_FILTER_4HZ, ADQ32_FILTER_40HZ, ADQ32_FILTER_400HZ}) {
        SCOPED_TRACE(testing::Message() << "filter " << filter);
        Session s({"--input", "0=dc,level=500", "--input", "1=dc,level=3500"});
        DeviceBlock block = FastBlock();
        ASSERT_EQ(SignOn(s.link, &block), 1);
        ASSERT_EQ(SetFilter(s.link, filter), 1);
        FilterDelay(s.link, filter);
        block.Channel = 1;
        ASSERT_EQ(SetChanCode(s.link, &block), 1);
        if (filter == ADQ32_FILTER_4HZ) {
            // Read at once, the slow filter still holds some of channel 0.
            ASSERT_EQ(GetConversion(s.link, &block), 1);
            EXPECT_LT(+block.Millivolts, 3499.0);
        }
        FilterDelay(s.link, filter);
        ASSERT_EQ(GetConversion(s.link, &block), 1);
        EXPECT_NEAR(block.Millivolts, 3500.0, 0.01);
    }
}

}  // namespace
}  // namespace adq::test
