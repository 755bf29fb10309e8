#include "feedback/analytics/upload.h"

namespace {

enum class Answer { kAccepted, kRetry, kStop };

Answer Classify(int status) {
  if (status >= 200 && status <= 299)
    return Answer::kAccepted;
  if (status == 0 || (status >= 400 && status <= 599))
    return Answer::kRetry;
  return Answer::kStop;
}

std::size_t SendAll(const std::vector<ReportHit>& hits,
                    const DocumentBuilder& build,
                    const ReportSender& send,
                    const UploadSleep& sleep) {
  std::size_t accepted = 0;
  std::uint32_t pause = kFirstRetryPauseSeconds;
  int tries = 0;
  for (const ReportHit& hit : hits) {
    while (true) {
      Answer answer = Classify(send(build(hit)));
      if (answer == Answer::kStop)
        return accepted;
      if (answer == Answer::kAccepted) {
        ++accepted;
        pause = kFirstRetryPauseSeconds;
        // One, not zero: after an accepted hit a failing one gets one retry less than the first.
        tries = 1;
        break;
      }
      if (++tries > kMaxUploadTries)
        return accepted;
      sleep(pause);
      pause *= 2;
    }
  }
  return accepted;
}

}  // namespace

bool UploadReportHits(const std::vector<ReportHit>& hits,
                      const DocumentBuilder& build,
                      const ReportSender& send,
                      const UploadSleep& sleep) {
  if (hits.empty())
    return false;
  try {
    std::size_t accepted = SendAll(hits, build, send, sleep);
    return static_cast<double>(accepted) / static_cast<double>(hits.size()) >= 0.5;
  } catch (...) {
    // The sender's client reports a failed set-up by throwing; that upload simply failed.
    return false;
  }
}
