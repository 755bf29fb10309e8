// The body of the feedback service, run on the ServiceMain thread after the start-pending
// report: it creates the stop event, reports running, waits for a logged-on user, decides
// whether this machine takes part, starts the worker threads and serves until a stop request,
// then removes the port file and reports stopped.
#pragma once

class ServiceHost;

void RunFeedbackServiceBody();

// The process-wide service host, through which the sender thread stops the service.
void SetFeedbackServiceHost(const ServiceHost* host);
const ServiceHost* FeedbackServiceHost();
