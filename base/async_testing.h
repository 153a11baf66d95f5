#pragma once
// A seam of the async building blocks (async.h) for test harnesses; the program never
// sets it.
//
// With work inline, async::onWorkerThen() (and so async::onWorker()) runs its work at once
// on the calling thread instead of a worker of the pool, and the chat store's writer runs
// each job as it is handed over instead of on its own thread; results still come back
// queued on the event loop, in the order the work was handed over. A harness that runs
// thousands of inputs a second (the node's fuzz target) so saves two thread hops and a
// wake-up of the loop per job. Off by default.
namespace async {

void setWorkInlineForTesting(bool inlineWork);
bool workInlineForTesting();

}  // namespace async
