"""A writer of resource files, VIs, streams and archives for the engine's
tests, written from the formats' descriptions apart from the engine's
readers. See README.md."""
