// The feedback service's records in the Application event log, under the source
// "TesselGlintPlayerFeedbackSvc" that "-install" registers. One function per record; the texts
// are the message table of resources/messages/GlintPlayerFeedbackService.mc. They stand beside
// the standard-output texts and never replace them, and nothing is reported per record or per
// connection: a record says what a start, a decision or a whole pass did.
#pragma once

#include <cstdint>
#include <string>

#include "feedback/analytics/pass_figures.h"
#include "feedback/runtime/participation.h"
#include "platform/windows.h"

// When a participation decision was taken.
enum class DecisionMoment { kAtStart, kAtRecheck };

void ReportServiceStarted();
void ReportServiceStopped();
void ReportStopEventFailed(DWORD error);

void ReportWaitingForUser();
void ReportParticipates(int ticket, int threshold, const std::string& data_folder);
void ReportOptedOut(DecisionMoment moment);
void ReportNoConsent(DecisionMoment moment);
void ReportAboveThreshold(DecisionMoment moment, int ticket, int threshold);
void ReportPolicyUnreadable(DecisionMoment moment);
// The record of a policy reading that refuses (unreadable, turned off, no consent); none when it
// allows.
void ReportPolicyRefusal(const ParticipationPolicy& policy, DecisionMoment moment);
void ReportThresholdUnanswered();

// A processing pass that found intermediate files, and its failure to write the summaries.
void ReportProcessingPass(const ProcessingFigures& figures, const std::string& folder);
// A sending pass (hits counted by CountUploadAnswer), its failed upload and failed marking.
void ReportSendingPass(const SendingFigures& figures);
// Counts one answer of the collection host for the current sending pass.
void CountUploadAnswer(int status);
void ReportRetention(std::uint64_t deleted_files);
void ReportDataDeleted(const std::string& folder, DecisionMoment moment);

void ReportFoldersFailed(const std::string& below, DWORD error);
void ReportListenFailed(DWORD error);

// The symbolic name of a Windows error ("ERROR_DISK_FULL"), or "(unnamed)" for one this service
// does not expect.
std::string WindowsErrorName(DWORD error);
