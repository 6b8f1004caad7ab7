#include "tracker/geom/sample_consensus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "tracker/geom/random_number_generator.hpp"

namespace sample_consensus_test {

namespace {

using Indices = std::vector<std::int32_t>;

// Model = mean of the sample, error = squared difference. Records every sample.
class MeanEstimator : public geom::Estimator<double, double> {
 public:
  explicit MeanEstimator(int size) : size_(size) {}
  double sampleSize() const override { return size_; }
  bool estimateModel(const std::vector<double> &sample,
                     std::vector<double> *models) const override {
    samples.push_back(sample);
    double sum = 0.0;
    for (double value : sample) sum += value;
    models->push_back(sum / sample.size());
    return true;
  }
  double error(const double &datum, const double &model) const override {
    return (datum - model) * (datum - model);
  }
  mutable std::vector<std::vector<double>> samples;

 private:
  int size_;
};

// Seeded options with the given threshold, iteration floor and scoring.
geom::SampleConsensusOptions seededOptions(unsigned seed, double threshold, int minIterations,
                                           bool useMle) {
  geom::SampleConsensusOptions options;
  options.rng = std::make_shared<geom::RandomNumberGenerator>(seed);
  options.errorThreshold = threshold;
  options.minIterations = minIterations;
  options.useMle = useMle;
  return options;
}

std::vector<double> iota(int count) {
  std::vector<double> data;
  for (int i = 0; i < count; ++i) data.push_back(i);
  return data;
}

TEST(RandomNumberGenerator, DrawsReproduceTheThreadEngine) {
  geom::RandomNumberGenerator rng(123u);
  std::mt19937 reference(123u);
  EXPECT_EQ(rng.randomInt(0, 999), static_cast<std::int32_t>(reference() % 1000u));
  EXPECT_EQ(rng.randomInt(-5, 5), -5 + static_cast<std::int32_t>(reference() % 11u));

  // randomInt(3, 3) is always 3 and still consumes one output.
  EXPECT_EQ(rng.randomInt(3, 3), 3);
  reference();

  // Doubles from two outputs a, b as (b * 2^21 + (a >> 11)) * 2^-53; component 3 first.
  Eigen::Vector4d expected;
  for (int i = 3; i >= 0; --i) {
    const std::uint64_t a = reference();
    const std::uint64_t b = reference();
    expected[i] = 2.0 * std::ldexp(static_cast<double>((b << 21) + (a >> 11)), -53) - 1.0;
  }
  EXPECT_EQ(rng.randomVector4(), expected);

  // The full 32-bit range returns the output itself, offset by the lower bound.
  const std::uint32_t raw = reference();
  EXPECT_EQ(rng.randomInt(INT32_MIN, INT32_MAX), static_cast<std::int32_t>(raw + 0x80000000u));
}

TEST(RandomNumberGenerator, EachThreadHasItsOwnEngine) {
  geom::RandomNumberGenerator generator(99u);  // seeds this thread only
  const std::uint32_t range = (1u << 30) + 1u;
  std::int32_t fresh = -1;
  std::int32_t reseeded = -1;
  std::thread worker([&] {
    // A thread that never seeded draws the default 5489 sequence, whichever
    // object it draws through ...
    fresh = generator.randomInt(0, 1 << 30);
    // ... and seeding there leaves the main thread's engine alone.
    geom::RandomNumberGenerator other(7u);
    reseeded = other.randomInt(0, 1 << 30);
  });
  worker.join();
  std::mt19937 defaultEngine;
  EXPECT_EQ(fresh, static_cast<std::int32_t>(defaultEngine() % range));
  std::mt19937 seven(7u);
  EXPECT_EQ(reseeded, static_cast<std::int32_t>(seven() % range));
  std::mt19937 main(99u);
  EXPECT_EQ(generator.randomInt(0, 1 << 30), static_cast<std::int32_t>(main() % range));
}

// Bounds use the options' limits; the values are those of the iteration formula.
TEST(SampleConsensus, IterationBoundFormula) {
  geom::SampleConsensusOptions options;
  options.minIterations = 0;
  const MeanEstimator estimator(2);
  geom::Ransac<MeanEstimator> ransac(options, estimator);
  const double logFailure = std::log(0.01);
  EXPECT_EQ(ransac.computeMaxIterations(3, 0.5, logFailure), 34);
  EXPECT_EQ(ransac.computeMaxIterations(5, 0.5, logFailure), 145);
  EXPECT_EQ(ransac.computeMaxIterations(3, 1.0, logFailure), 0);
  // No inliers: the bound saturates at maxIterations.
  EXPECT_EQ(ransac.computeMaxIterations(3, 0.0, logFailure), options.maxIterations);
  options.countExtraSample = true;
  EXPECT_EQ(ransac.computeMaxIterations(2, 0.5, logFailure), 34);
  options.countExtraSample = false;
  options.minIterations = 100;
  EXPECT_EQ(ransac.computeMaxIterations(3, 0.5, logFailure), 100);
  EXPECT_EQ(ransac.computeMaxIterations(3, 1.0, logFailure), 100);
  options.maxIterations = 120;
  EXPECT_EQ(ransac.computeMaxIterations(5, 0.5, logFailure), 120);
  // A failure probability above 1 asks for no iterations at all: the lower limit.
  EXPECT_EQ(ransac.computeMaxIterations(5, 0.5, std::log(2.0)), 100);
  // A bound that is not a number (negative failure probability) takes the upper limit.
  EXPECT_EQ(ransac.computeMaxIterations(5, 0.5, std::log(-1.0)), 120);
}

TEST(SampleConsensus, ExhaustiveSamplerEnumeratesPairsCyclically) {
  geom::ExhaustiveSampler sampler(nullptr, 2);
  ASSERT_TRUE(sampler.initialize(4));
  std::vector<std::pair<int, int>> pairs;
  for (int k = 0; k < 7; ++k) {
    Indices indices;
    ASSERT_TRUE(sampler.sample(&indices));
    ASSERT_EQ(indices.size(), 2u);
    pairs.emplace_back(indices[0], indices[1]);
  }
  const std::vector<std::pair<int, int>> expected = {{0, 1}, {0, 2}, {0, 3}, {1, 2},
                                                     {1, 3}, {2, 3}, {0, 1}};
  EXPECT_EQ(pairs, expected);

  // The position carries over to the next run ...
  Indices indices;
  ASSERT_TRUE(sampler.initialize(4));
  ASSERT_TRUE(sampler.sample(&indices));
  EXPECT_EQ(indices, (Indices{0, 2}));
  for (int k = 0; k < 3; ++k) sampler.sample(&indices);  // now at (1, 3)
  // ... unless fewer data leave it out of range; then it restarts.
  ASSERT_TRUE(sampler.initialize(3));
  indices.clear();
  sampler.sample(&indices);
  EXPECT_EQ(indices, (Indices{0, 1}));
}

TEST(SampleConsensus, ProsacGrowsTheSampledSetAsScheduled) {
  auto rng = std::make_shared<geom::RandomNumberGenerator>(5u);
  geom::ProsacSampler sampler(rng, 2);
  ASSERT_TRUE(sampler.initialize(10));
  Indices indices;
  ASSERT_TRUE(sampler.sample(&indices));
  EXPECT_EQ(indices, (Indices{0, 1}));
  // From the second sample on n is 3, and t' jumps from 1 to 890: samples 2 to
  // 890 pair one of the two best data with the third.
  for (int k = 2; k <= 890; ++k) {
    indices.clear();
    ASSERT_TRUE(sampler.sample(&indices));
    ASSERT_EQ(indices.size(), 2u);
    ASSERT_EQ(indices[1], 2) << "sample " << k;
    ASSERT_TRUE(indices[0] == 0 || indices[0] == 1) << "sample " << k;
  }
  indices.clear();
  ASSERT_TRUE(sampler.sample(&indices));
  EXPECT_EQ(indices[1], 3);
  EXPECT_LT(indices[0], 3);
  // initialize restarts the schedule.
  ASSERT_TRUE(sampler.initialize(10));
  indices.clear();
  sampler.sample(&indices);
  EXPECT_EQ(indices, (Indices{0, 1}));
}

TEST(SampleConsensus, RandomSamplerDrawsAPartialShuffle) {
  auto rng = std::make_shared<geom::RandomNumberGenerator>(11u);
  geom::RandomSampler sampler(rng, 3);
  ASSERT_TRUE(sampler.initialize(6));
  Indices indices;
  ASSERT_TRUE(sampler.sample(&indices));
  ASSERT_TRUE(sampler.sample(&indices));
  // Replay the shuffle from raw engine outputs.
  std::mt19937 reference(11u);
  std::vector<std::int32_t> permutation = {0, 1, 2, 3, 4, 5};
  Indices expected;
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 3; ++i) {
      const int j = i + static_cast<int>(reference() % (6u - i));
      std::swap(permutation[i], permutation[j]);
      expected.push_back(permutation[i]);
    }
  }
  EXPECT_EQ(indices, expected);
}

TEST(SampleConsensus, ThresholdBelowEveryErrorRunsAllIterations) {
  geom::SampleConsensusOptions options;  // errorThreshold -1
  options.rng = std::make_shared<geom::RandomNumberGenerator>(1u);
  options.maxIterations = 50;
  const MeanEstimator estimator(2);
  auto ransac =
      geom::createSampleConsensusEstimator(geom::SampleConsensusType::RANSAC, options, estimator);
  double model = -100.0;
  geom::SampleConsensusSummary summary;
  ASSERT_TRUE(ransac->estimate(iota(10), &model, &summary));
  EXPECT_EQ(summary.numIterations, 50);
  EXPECT_EQ(summary.numInputData, 10);
  EXPECT_TRUE(summary.inliers.empty());
  EXPECT_EQ(summary.confidence, 0.0);
  // Every candidate costs n: the first one stays.
  ASSERT_EQ(estimator.samples.size(), 50u);
  EXPECT_EQ(model, (estimator.samples[0][0] + estimator.samples[0][1]) / 2.0);
}

TEST(SampleConsensus, AllInliersStopAtMinIterations) {
  geom::SampleConsensusOptions options;
  options.rng = std::make_shared<geom::RandomNumberGenerator>(1u);
  options.errorThreshold = 1e-9;
  const MeanEstimator estimator(3);
  auto prosac =
      geom::createSampleConsensusEstimator(geom::SampleConsensusType::PROSAC, options, estimator);
  const std::vector<double> data(8, 2.5);
  double model = 0.0;
  geom::SampleConsensusSummary summary;
  ASSERT_TRUE(prosac->estimate(data, &model, &summary));
  EXPECT_EQ(summary.numIterations, 100);
  EXPECT_EQ(model, 2.5);
  EXPECT_EQ(summary.inliers, (Indices{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(summary.confidence, 1.0);

  // The options are read at every estimate.
  options.minIterations = 5;
  ASSERT_TRUE(prosac->estimate(data, &model, &summary));
  EXPECT_EQ(summary.numIterations, 5);
}

TEST(SampleConsensus, ZeroIterationsEvaluateTheCallersModel) {
  geom::SampleConsensusOptions options;
  options.rng = std::make_shared<geom::RandomNumberGenerator>(1u);
  options.errorThreshold = 0.5;
  options.maxIterations = 0;
  const MeanEstimator estimator(2);
  auto ransac =
      geom::createSampleConsensusEstimator(geom::SampleConsensusType::RANSAC, options, estimator);
  double model = 3.0;
  geom::SampleConsensusSummary summary;
  ASSERT_TRUE(ransac->estimate(iota(6), &model, &summary));
  EXPECT_EQ(model, 3.0);
  EXPECT_EQ(summary.numIterations, 0);
  EXPECT_EQ(summary.inliers, (Indices{3}));
  EXPECT_EQ(summary.confidence, 0.0);
  EXPECT_TRUE(estimator.samples.empty());
}

TEST(SampleConsensus, MleCostPrefersTheTightestModel) {
  // Sample size 1: every datum is a candidate; all four are inliers of every
  // candidate, so inlier counting keeps the first candidate while the truncated
  // residual sum picks 0.9.
  const std::vector<double> data = {0.0, 0.9, 1.0, 1.1};
  for (bool useMle : {false, true}) {
    const geom::SampleConsensusOptions options = seededOptions(3u, 1.5, 200, useMle);
    const MeanEstimator estimator(1);
    auto ransac =
        geom::createSampleConsensusEstimator(geom::SampleConsensusType::RANSAC, options, estimator);
    double model = -1.0;
    geom::SampleConsensusSummary summary;
    ASSERT_TRUE(ransac->estimate(data, &model, &summary));
    EXPECT_EQ(summary.numIterations, 200);
    EXPECT_EQ(summary.inliers.size(), 4u);
    EXPECT_EQ(model, useMle ? 0.9 : estimator.samples.front().front()) << useMle;
  }
}

// Scoring stops once a candidate cannot beat the best one; the result is still
// that of scoring every candidate in full: the first candidate of least cost.
TEST(SampleConsensus, StoppingEarlyKeepsTheFullScoringResult) {
  struct CountingEstimator : MeanEstimator {
    using MeanEstimator::MeanEstimator;
    double error(const double &datum, const double &model) const override {
      ++errors;
      return MeanEstimator::error(datum, model);
    }
    mutable long errors = 0;
  };
  std::mt19937 engine(5u);
  std::vector<double> data;
  for (int i = 0; i < 200; ++i) {
    const double noise = static_cast<double>(engine()) / 4294967296.0 - 0.5;
    data.push_back(i % 3 == 0 ? 40.0 * noise : 10.0 + noise);
  }
  const double threshold = 0.3;
  for (bool useMle : {false, true}) {
    geom::SampleConsensusOptions options = seededOptions(7u, threshold, 60, useMle);
    options.maxIterations = 60;
    const CountingEstimator estimator(2);
    auto ransac =
        geom::createSampleConsensusEstimator(geom::SampleConsensusType::RANSAC, options, estimator);
    double model = -1.0;
    geom::SampleConsensusSummary summary;
    ASSERT_TRUE(ransac->estimate(data, &model, &summary));

    double bestCost = std::numeric_limits<double>::max();
    double bestModel = -1.0;
    for (const std::vector<double> &sample : estimator.samples) {
      const double candidate = 0.5 * (sample[0] + sample[1]);
      double cost = 0.0;
      for (double datum : data) {
        const double e = (datum - candidate) * (datum - candidate);
        cost += e < threshold ? (useMle ? e : 0.0) : (useMle ? threshold : 1.0);
      }
      if (cost < bestCost) {
        bestCost = cost;
        bestModel = candidate;
      }
    }
    EXPECT_EQ(model, bestModel) << useMle;
    Indices inliers;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if ((data[i] - bestModel) * (data[i] - bestModel) < threshold) {
        inliers.push_back(static_cast<std::int32_t>(i));
      }
    }
    EXPECT_EQ(summary.inliers, inliers) << useMle;
    // Clearly fewer errors than the 60 full passes plus the final one.
    EXPECT_LT(estimator.errors, 61 * static_cast<long>(data.size()) * 3 / 4) << useMle;
  }
}

TEST(SampleConsensus, ExhaustiveRunsContinueWhereTheLastStopped) {
  geom::SampleConsensusOptions options;
  options.maxIterations = 4;
  const MeanEstimator estimator(2);
  auto exhaustive = geom::createSampleConsensusEstimator(geom::SampleConsensusType::EXHAUSTIVE,
                                                         options, estimator);
  double model = 0.0;
  geom::SampleConsensusSummary summary;
  const std::vector<double> data = {10.0, 11.0, 12.0, 13.0};
  ASSERT_TRUE(exhaustive->estimate(data, &model, &summary));
  ASSERT_TRUE(exhaustive->estimate(data, &model, &summary));
  std::vector<std::vector<double>> expected = {{10, 11}, {10, 12}, {10, 13}, {11, 12},
                                               {11, 13}, {12, 13}, {10, 11}, {10, 12}};
  EXPECT_EQ(estimator.samples, expected);
}

// Fewer data than one sample needs: the run fails cleanly (no draw from an empty
// range, no division by zero, no endless search for distinct indices).
TEST(SampleConsensus, TooFewDataFailCleanly) {
  struct Case {
    geom::SampleConsensusType type;
    int sampleSize;
    int dataCount;
  };
  const Case cases[] = {
      {geom::SampleConsensusType::RANSAC, 3, 0},     {geom::SampleConsensusType::RANSAC, 3, 2},
      {geom::SampleConsensusType::PROSAC, 3, 2},     {geom::SampleConsensusType::PROSAC, 2, 0},
      {geom::SampleConsensusType::EXHAUSTIVE, 2, 1},
  };
  for (const Case &c : cases) {
    geom::SampleConsensusOptions options;
    options.rng = std::make_shared<geom::RandomNumberGenerator>(1u);
    options.errorThreshold = 1.0;
    const MeanEstimator estimator(c.sampleSize);
    auto consensus = geom::createSampleConsensusEstimator(c.type, options, estimator);
    double model = 7.0;
    geom::SampleConsensusSummary summary;
    summary.inliers = {4, 5};
    summary.numIterations = 13;
    EXPECT_FALSE(consensus->estimate(iota(c.dataCount), &model, &summary))
        << static_cast<int>(c.type) << " " << c.dataCount;
    EXPECT_TRUE(summary.inliers.empty());
    EXPECT_EQ(summary.numIterations, 13);
    EXPECT_EQ(model, 7.0);
    EXPECT_TRUE(estimator.samples.empty());
  }
}

TEST(SampleConsensus, ExhaustiveSearchServesOnlyPairs) {
  geom::SampleConsensusOptions options;
  options.errorThreshold = 1.0;
  const MeanEstimator estimator(3);
  testing::internal::CaptureStdout();
  auto exhaustive = geom::createSampleConsensusEstimator(geom::SampleConsensusType::EXHAUSTIVE,
                                                         options, estimator);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Could not initialize ransac estimator for estimating two view reconstructions\n");
  double model = 0.0;
  geom::SampleConsensusSummary summary;
  EXPECT_FALSE(exhaustive->estimate(iota(10), &model, &summary));
  EXPECT_TRUE(estimator.samples.empty());
}

TEST(SampleConsensus, OtherTypeCodesSelectRansac) {
  geom::SampleConsensusOptions options;
  options.rng = std::make_shared<geom::RandomNumberGenerator>(21u);
  options.errorThreshold = 1e-9;
  options.maxIterations = 3;
  const MeanEstimator estimator(2);
  auto consensus = geom::createSampleConsensusEstimator(static_cast<geom::SampleConsensusType>(2),
                                                        options, estimator);
  double model = 0.0;
  geom::SampleConsensusSummary summary;
  ASSERT_TRUE(consensus->estimate(iota(20), &model, &summary));
  // The same draws as a random sampler seeded alike.
  geom::RandomSampler sampler(std::make_shared<geom::RandomNumberGenerator>(21u), 2);
  sampler.initialize(20);
  Indices indices;
  sampler.sample(&indices);
  EXPECT_EQ(estimator.samples.front(), (std::vector<double>{static_cast<double>(indices[0]),
                                                            static_cast<double>(indices[1])}));
}

}  // namespace

}  // namespace sample_consensus_test
