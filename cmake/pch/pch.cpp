// Builds the precompiled headers.
