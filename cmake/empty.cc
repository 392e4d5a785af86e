// The executor's main() lives in the Titan runtime library.
