/*
 * A place for a build's own additions to every page: outside scripts and style sheets that the
 * application should carry are gathered here and injected with it, after the other page scripts.
 * More scripts may be added below; as shipped there are none, so this file does nothing.
 */
