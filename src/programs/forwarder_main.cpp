#include "forwarder/forwarder.hpp"

// Built twice: fenu drains the current queue, wisk the complementary one.
int main() { return velto::runForwarder(velto::QueueRule::VELTO_QUEUE_RULE); }
