// The view's analysis without a window: trimming energies against the plain
// loop, and analyses of two objects on two threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tests/pitch/signals.h"
#include "view/voice_analysis.h"

namespace {

constexpr int F = CVoiceAnalysis::TRIM_FRAME;

float PlainEnergy(const short* frame)
{
    float energy = 0.0f;
    for (int i = 0; i < F; i++) {
        const int s = frame[i];
        energy = (float)((double)energy + s * s);
    }
    return energy;
}

TEST(TrimFrameEnergies, MatchThePlainLoopBitForBit)
{
    pitch_test::lcg noise(5);
    std::vector<short> loud(F * 41), mixed = pitch_test::speechlike(F * 41, 44000.0, 9);
    for (short& s : loud)
        s = noise.next() < 0 ? -32768 : 32767;   // full scale: every addition rounds
    for (int i = 3 * F; i < 9 * F; i++)
        mixed[i] = (short)(30000 * noise.next());
    for (int i = 20 * F; i < 23 * F; i++)
        mixed[i] = 0;
    for (const std::vector<short>* buffer : {&loud, &mixed}) {
        // Counts around the blocks of eight frames.
        for (int n : {0, 1, 7, 8, 9, 16, 23, 41}) {
            std::vector<float> got(n + 1, -1.0f);
            CVoiceAnalysis::TrimFrameEnergies(buffer->data(), n, got.data());
            for (int k = 0; k < n; k++) {
                const float want = PlainEnergy(buffer->data() + k * F);
                EXPECT_EQ(std::memcmp(&got[k], &want, sizeof want), 0)
                    << "frame " << k << " of " << n << ": " << got[k] << " != " << want;
            }
            EXPECT_EQ(got[n], -1.0f) << "written past " << n << " frames";
        }
    }
}

struct Analysis : CVoiceAnalysis {
    Analysis(const std::vector<short>& attempt)
    {
        AllocateBuffers();
        SetTrackerDoneStream(nullptr);
        std::memcpy(m_pSamples, attempt.data(), attempt.size() * sizeof(short));
        m_nSamples = (int)attempt.size();
    }
    float score = -1.0f;
    std::vector<float> main, other;
    void Compare(std::vector<short> reference)
    {
        score = ComparePitch(reference.data(), (int)reference.size());
        main.assign(m_pMainPitch, m_pMainPitch + m_nMainPitch);
        other.assign(m_pOtherPitch, m_pOtherPitch + m_nMainPitch);
    }
};

TEST(VoiceAnalysisOnThreads, TwoObjectsCompareAtOnce)
{
    const std::vector<short> a1 = pitch_test::speechlike(90000, 44000.0, 1);
    const std::vector<short> r1 = pitch_test::speechlike(80000, 44000.0, 2);
    const std::vector<short> a2 = pitch_test::speechlike(70000, 16000.0, 3);
    const std::vector<short> r2 = pitch_test::speechlike(85000, 16000.0, 4);
    Analysis alone1(a1), alone2(a2);
    alone1.Compare(r1);
    alone2.Compare(r2);
    ASSERT_GT(alone1.score, 0.0f);
    ASSERT_GT(alone2.score, 0.0f);

    Analysis x1(a1), x2(a2);
    for (int round = 0; round < 2; round++) {
        std::thread t1([&] { x1.Compare(r1); });
        std::thread t2([&] { x2.Compare(r2); });
        t1.join();
        t2.join();
        EXPECT_EQ(x1.score, alone1.score) << round;
        EXPECT_EQ(x2.score, alone2.score) << round;
        EXPECT_EQ(x1.main, alone1.main) << round;
        EXPECT_EQ(x1.other, alone1.other) << round;
        EXPECT_EQ(x2.main, alone2.main) << round;
        EXPECT_EQ(x2.other, alone2.other) << round;
    }
}

} // namespace
