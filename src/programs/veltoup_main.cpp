/*
 * Runs runUpdater and exits with the status it returns.
 */
#include "updater/updater.hpp"

int main() { return velto::runUpdater(); }
