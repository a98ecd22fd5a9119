// The page's elements by id: every module's one way to them.
export const $ = (id) => document.getElementById(id);
