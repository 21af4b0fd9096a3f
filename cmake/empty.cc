// Keeps the aggregate libraries non-empty while components are added.
