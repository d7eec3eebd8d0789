// Placeholder: the engine entries land here.
