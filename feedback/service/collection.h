// Collection: the loopback receiver of this process, run on the receiver thread, and the one way
// to end it. Ending collection closes the listener and every connection, with every byte that
// has arrived written into its intermediate file, before it returns; the service body ends
// collection before it reports SERVICE_STOPPED (stop, shutdown, reinstall), and withdrawal ends
// it before the data is deleted.
#pragma once

// The receiver thread's body: builds the receiver and runs its listening loop until collection
// is ended or the listening socket cannot be set up (the service then goes on without one).
void RunCollection();
// Ends collection and waits (up to 30 s of the machine's time) until the receiver's loop has
// returned. Safe from any thread, at any time, and more than once; a receiver that has not
// started yet will not start.
void EndCollection();
