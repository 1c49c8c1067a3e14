/*
 * Runs runLauncher and exits with the status it returns.
 */
#include "launcher/launcher.hpp"

int main() { return velto::runLauncher(); }
