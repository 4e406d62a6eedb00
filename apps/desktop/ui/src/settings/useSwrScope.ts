import { useEffect, useState } from "react";
import { pageStorage, swrScopeOf, swrSubscribe, type SwrScope } from "./cache";

function same(a: SwrScope | undefined, b: SwrScope | undefined) {
  return a?.userId === b?.userId && a?.orgId === b?.orgId;
}

// The signed-in user's cache scope, read again on every cache signal so that an organisation
// change shows at once.
export function useSwrScope(userId: string | null | undefined): SwrScope | undefined {
  const [scope, setScope] = useState(() => swrScopeOf(pageStorage(), userId));
  useEffect(() => {
    const read = () => {
      const next = swrScopeOf(pageStorage(), userId);
      setScope((current) => (same(current, next) ? current : next));
    };
    read();
    return swrSubscribe(read);
  }, [userId]);
  return scope;
}
