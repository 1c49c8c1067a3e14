"""The device box: the armhf package in a Debian image booted under qemu-system-arm."""
