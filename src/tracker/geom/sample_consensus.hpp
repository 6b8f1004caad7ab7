// Robust estimation by sample consensus: a generic loop over a pluggable
// minimal-model estimator, with uniform (RANSAC), progressive (PROSAC) and
// exhaustive-pair sampling and inlier-count or truncated-residual (MLE) scoring.
//
// The result is the best candidate exactly as its minimal sample produced it:
// nothing is re-estimated from the inliers. The loop scores candidates with the
// estimator's per-datum error and drops one as soon as its cost can no longer
// beat the best; the final inliers come from `residuals`. Work lists live in the estimator and
// are only cleared between iterations and calls, so a long-lived estimator runs
// without allocating once they have grown.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

#include "tracker/geom/random_number_generator.hpp"

namespace geom {

// Settings of one robust estimation. An estimator keeps a pointer to the record,
// which must outlive it: the iteration settings are read at every estimate,
// `errorThreshold`, `useMle` and `rng` once, when the estimator is initialized.
struct SampleConsensusOptions {
  // Generator shared by the samplers; when empty every sampler makes its own,
  // which reseeds the calling thread's engine from the clock.
  std::shared_ptr<RandomNumberGenerator> rng;
  // Inlier threshold in the units of the estimator's error (squared for
  // squared errors). The default leaves every datum an outlier.
  double errorThreshold = -1.0;
  // Accepted probability that no all-inlier sample is drawn.
  double failureProbability = 0.01;
  // When positive, the initial iteration bound assumes this inlier ratio.
  double minInlierRatio = 0.0;
  std::int32_t minIterations = 100;
  std::int32_t maxIterations = std::numeric_limits<std::int32_t>::max();
  // Score with MLEQualityMeasurement instead of InlierSupport.
  bool useMle = false;
  // Iteration bounds count one sample more than the sample size.
  bool countExtraSample = false;
};

struct SampleConsensusSummary {
  // Data whose error under the returned model is strictly below the threshold, ascending.
  std::vector<std::int32_t> inliers;
  std::int32_t numInputData = 0;
  std::int32_t numIterations = 0;
  // 1 - (1 - r^s)^k for the final inlier ratio r, sample size s and k iterations.
  double confidence = 0.0;
};

// 1 selects PROSAC (data sorted best first), 3 the exhaustive pair search (sample
// size 2 only), every other value plain RANSAC.
enum class SampleConsensusType : std::int32_t { RANSAC = 0, PROSAC = 1, EXHAUSTIVE = 3 };

// Minimal-model estimator plugged into the loop. The loop calls only
// sampleSize, estimateModel and residuals.
template <typename DatumT, typename ModelT>
class Estimator {
 public:
  using Datum = DatumT;
  using Model = ModelT;

  virtual ~Estimator() = default;
  // Number of data in one minimal sample.
  virtual double sampleSize() const = 0;
  // Appends the models of a minimal sample; true when it produced any.
  virtual bool estimateModel(const std::vector<Datum> &sample,
                             std::vector<Model> *models) const = 0;
  virtual bool estimateModelNonminimal(const std::vector<Datum> &data,
                                       std::vector<Model> *models) const {
    return estimateModel(data, models);
  }
  virtual bool refineModel(const std::vector<Datum> &, Model *) const { return true; }
  virtual double error(const Datum &datum, const Model &model) const = 0;
  // For scoring: equals error(datum, model) whenever that is below `threshold`,
  // and is any value that is not below it otherwise (the quality measures only
  // ask which side of the threshold a residual lies on beyond it), so an
  // estimator may skip work that cannot bring a datum under the threshold.
  virtual double scoringError(const Datum &datum, const Model &model, double threshold) const {
    (void)threshold;
    return error(datum, model);
  }
  virtual void residuals(const std::vector<Datum> &data, const Model &model,
                         std::vector<double> *out) const {
    out->resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) (*out)[i] = error(data[i], model);
  }
  virtual bool validModel(const Model &) const { return true; }
};

// Draws the indices of minimal samples.
class Sampler {
 public:
  Sampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
  virtual ~Sampler() = default;
  // Prepares for `numData` data. Fails when there are fewer data than one
  // sample needs, so that no draw can divide by an empty range.
  virtual bool initialize(int numData) = 0;
  // Appends the indices of one sample.
  virtual bool sample(std::vector<std::int32_t> *indices) = 0;

 protected:
  std::shared_ptr<RandomNumberGenerator> rng_;
  int sampleSize_;
};

// Uniform sampling without replacement by a partial Fisher-Yates shuffle of a
// permutation that persists between the samples of one estimate.
class RandomSampler : public Sampler {
 public:
  using Sampler::Sampler;
  bool initialize(int numData) override;
  bool sample(std::vector<std::int32_t> *indices) override;

 private:
  std::vector<std::int32_t> permutation_;
};

// PROSAC: samples grow progressively from the best-ranked data.
class ProsacSampler : public Sampler {
 public:
  using Sampler::Sampler;
  bool initialize(int numData) override;
  bool sample(std::vector<std::int32_t> *indices) override;

 private:
  std::int32_t numData_ = 0;
  std::int32_t growthLimit_ = 20000;  // T_N
  std::int32_t sampleCount_ = 1;      // k
};

// All pairs i < j in lexicographic order, cyclically; the position carries over
// from one estimate to the next.
class ExhaustiveSampler : public Sampler {
 public:
  using Sampler::Sampler;
  bool initialize(int numData) override;
  bool sample(std::vector<std::int32_t> *indices) override;

 private:
  std::int32_t numData_ = 0;
  std::int32_t i_ = 0;
  std::int32_t j_ = 1;
};

// Scores a model from its residuals and lists the inliers (strictly below the
// threshold). A residual that is not below the threshold counts the same
// whatever its value, which lets the loop score with Estimator::scoringError.
class QualityMeasurement {
 public:
  explicit QualityMeasurement(double threshold) : threshold_(threshold) {}
  virtual ~QualityMeasurement() = default;
  virtual bool initialize() { return true; }
  virtual double computeCost(const std::vector<double> &residuals,
                             std::vector<std::int32_t> *inliers) = 0;
  // The share of one residual in the cost: computeCost is the sum of these in
  // data order. None is negative when the threshold is not.
  virtual double costTerm(double residual) const = 0;
  double threshold() const { return threshold_; }

 protected:
  double threshold_;
};

// Cost = number of outliers.
class InlierSupport : public QualityMeasurement {
 public:
  using QualityMeasurement::QualityMeasurement;
  double computeCost(const std::vector<double> &residuals,
                     std::vector<std::int32_t> *inliers) override;
  double costTerm(double residual) const override { return residual < threshold_ ? 0.0 : 1.0; }
};

// Cost = sum of the residuals truncated at the threshold.
class MLEQualityMeasurement : public QualityMeasurement {
 public:
  using QualityMeasurement::QualityMeasurement;
  double computeCost(const std::vector<double> &residuals,
                     std::vector<std::int32_t> *inliers) override;
  double costTerm(double residual) const override {
    return residual < threshold_ ? residual : threshold_;
  }
};

// The sample-consensus loop over one model estimator. Neither the options nor the
// estimator are owned; both must outlive this object. One thread at a time.
template <class ModelEstimator>
class SampleConsensusEstimator {
 public:
  using Datum = typename ModelEstimator::Datum;
  using Model = typename ModelEstimator::Model;

  SampleConsensusEstimator(const SampleConsensusOptions &options, const ModelEstimator &estimator)
      : options_(&options), estimator_(&estimator) {}
  virtual bool initialize() { return true; }
  virtual ~SampleConsensusEstimator() = default;

  // `model` is the starting value and the result; it comes back unchanged when no
  // sample yields a model. Returns false only when the sampler cannot be
  // initialized (fewer data than one sample, or a sampler that does not fit the
  // sample size); then only `summary.inliers` is written (cleared).
  virtual bool estimate(const std::vector<Datum> &data, Model *model,
                        SampleConsensusSummary *summary);

  // Iterations needed to draw an all-inlier sample of size s with inlier ratio r,
  // for L = ln(failure probability), clamped to the options' limits.
  std::int32_t computeMaxIterations(int sampleSize, double inlierRatio,
                                    double logFailureProbability) const;

 protected:
  // Installs the sampler and the quality measure chosen by the options.
  bool setUp(std::unique_ptr<Sampler> sampler);
  int sampleSize() const { return static_cast<int>(estimator_->sampleSize()); }
  std::shared_ptr<RandomNumberGenerator> generator() const {
    return options_->rng ? options_->rng : std::make_shared<RandomNumberGenerator>();
  }

  std::unique_ptr<Sampler> sampler_;
  std::unique_ptr<QualityMeasurement> quality_;
  const SampleConsensusOptions *options_;
  const ModelEstimator *estimator_;

 private:
  std::vector<std::int32_t> sampleIndices_;
  std::vector<Model> candidates_;
  std::vector<std::int32_t> candidateInliers_;
  std::vector<Datum> sample_;
  std::vector<double> candidateResiduals_;
  std::vector<double> finalResiduals_;
};

template <class ModelEstimator>
class Ransac : public SampleConsensusEstimator<ModelEstimator> {
 public:
  using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
  bool initialize() override {
    return this->setUp(std::make_unique<RandomSampler>(this->generator(), this->sampleSize()));
  }
};

template <class ModelEstimator>
class Prosac : public SampleConsensusEstimator<ModelEstimator> {
 public:
  using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
  bool initialize() override {
    return this->setUp(std::make_unique<ProsacSampler>(this->generator(), this->sampleSize()));
  }
};

// Serves only estimators of sample size 2: for any other size initialization
// reports failure and every estimate returns false.
template <class ModelEstimator>
class ExhaustiveRansac : public SampleConsensusEstimator<ModelEstimator> {
 public:
  using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
  bool initialize() override {
    const bool ok =
        this->setUp(std::make_unique<ExhaustiveSampler>(this->generator(), this->sampleSize()));
    return ok && this->sampleSize() == 2;
  }
};

// Creates and initializes the variant selected by `type`. A failed
// initialization is reported on standard output; the estimator is returned anyway.
template <class ModelEstimator>
std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> createSampleConsensusEstimator(
    const SampleConsensusType &type, const SampleConsensusOptions &options,
    const ModelEstimator &estimator) {
  std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> result;
  switch (type) {
    case SampleConsensusType::PROSAC:
      result = std::make_unique<Prosac<ModelEstimator>>(options, estimator);
      break;
    case SampleConsensusType::EXHAUSTIVE:
      result = std::make_unique<ExhaustiveRansac<ModelEstimator>>(options, estimator);
      break;
    default:
      result = std::make_unique<Ransac<ModelEstimator>>(options, estimator);
      break;
  }
  if (!result->initialize()) {
    std::cout << "Could not initialize ransac estimator for estimating two view reconstructions"
              << std::endl;
  }
  return result;
}

template <class ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::setUp(std::unique_ptr<Sampler> sampler) {
  sampler_ = std::move(sampler);
  if (options_->useMle) {
    quality_ = std::make_unique<MLEQualityMeasurement>(options_->errorThreshold);
  } else {
    quality_ = std::make_unique<InlierSupport>(options_->errorThreshold);
  }
  return quality_->initialize();
}

template <class ModelEstimator>
std::int32_t SampleConsensusEstimator<ModelEstimator>::computeMaxIterations(
    int sampleSize, double inlierRatio, double logFailureProbability) const {
  if (inlierRatio == 1.0) return options_->minIterations;
  const int k = options_->countExtraSample ? sampleSize + 1 : sampleSize;
  const double logNoAllInlierSample =
      std::log(1.0 - std::pow(inlierRatio, k)) - std::numeric_limits<double>::epsilon();
  const double n = logFailureProbability / logNoAllInlierSample;
  // fmin/fmax drop a NaN bound in favour of the limits.
  const double bounded = std::fmax(std::fmin(n, static_cast<double>(options_->maxIterations)),
                                   static_cast<double>(options_->minIterations));
  return static_cast<std::int32_t>(bounded);
}

template <class ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::estimate(const std::vector<Datum> &data,
                                                        Model *model,
                                                        SampleConsensusSummary *summary) {
  summary->inliers.clear();
  const int n = static_cast<int>(data.size());
  if (!sampler_ || !sampler_->initialize(n)) return false;
  summary->numInputData = n;
  const int s = sampleSize();
  const double logFailure = std::log(options_->failureProbability);
  std::int32_t bound = options_->maxIterations;
  if (options_->minInlierRatio > 0.0) {
    bound = std::min(bound, computeMaxIterations(s, options_->minInlierRatio, logFailure));
  }
  summary->numIterations = 0;
  double bestCost = std::numeric_limits<double>::max();
  const double minRatio = static_cast<double>(s) / n;
  const double threshold = quality_->threshold();
  const bool monotoneCost = threshold >= 0.0;
  for (; summary->numIterations < bound; ++summary->numIterations) {
    sampleIndices_.clear();
    if (!sampler_->sample(&sampleIndices_)) continue;
    sample_.clear();
    for (std::int32_t index : sampleIndices_) sample_.push_back(data[index]);
    candidates_.clear();
    if (!estimator_->estimateModel(sample_, &candidates_)) continue;
    for (const Model &candidate : candidates_) {
      // With no negative cost term the partial sum only grows: a candidate
      // stops being scored once it can no longer beat the best one.
      candidateResiduals_.resize(data.size());
      double partial = 0.0;
      bool beaten = false;
      for (std::size_t i = 0; i < data.size(); ++i) {
        candidateResiduals_[i] = estimator_->scoringError(data[i], candidate, threshold);
        partial += quality_->costTerm(candidateResiduals_[i]);
        if (monotoneCost && !(partial < bestCost)) {
          beaten = true;
          break;
        }
      }
      if (beaten) continue;
      candidateInliers_.clear();
      const double cost = quality_->computeCost(candidateResiduals_, &candidateInliers_);
      if (cost < bestCost) {
        *model = candidate;
        const double ratio = static_cast<double>(candidateInliers_.size()) / n;
        if (!(ratio < minRatio)) {
          bound = std::min(bound, computeMaxIterations(s, ratio, logFailure));
        }
        bestCost = cost;
      }
    }
  }
  estimator_->residuals(data, *model, &finalResiduals_);
  quality_->computeCost(finalResiduals_, &summary->inliers);
  const double ratio = static_cast<double>(summary->inliers.size()) / n;
  summary->confidence = 1.0 - std::pow(1.0 - std::pow(ratio, s), summary->numIterations);
  return true;
}

}  // namespace geom
