// The translation unit that builds the precompiled headers of the app's tests; it holds
// nothing of its own.
