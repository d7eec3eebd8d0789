// Placeholder object for a subsystem without sources yet.
